#pragma once

#include "platform/Subprocess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace pindrel::test {

// The handheld stand-in (Tests/peers/psp-handheld.mjs) under node, talking to the gateway at
// `gateway` and trusting only the certificate `ca`. Each command is one JSON line to it and one JSON
// line back.
class PSPHandheld {
public:
    PSPHandheld(const QString& gateway, const QString& ca, int pollMs = 20)
    {
        SubprocessSpec spec;
        spec.executable = "node";
        spec.arguments = {PINDREL_SOURCE_DIR "/Tests/peers/psp-handheld.mjs"};
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        environment.push_back("PSP_GATEWAY=" + gateway.toStdString());
        environment.push_back("PSP_CA=" + ca.toStdString());
        environment.push_back("PSP_POLL_MS=" + std::to_string(pollMs));
        spec.environment = environment;
        spec.pipeStdin = true;
        spec.captureStderr = false;
        auto process = Subprocess::spawn(spec);
        if (process)
            m_process = std::move(*process);
    }
    ~PSPHandheld()
    {
        if (m_process) {
            m_process->closeStdin();
            m_process->sendSignal(SIGTERM);
            m_process->wait();
        }
    }
    PSPHandheld(const PSPHandheld&) = delete;
    PSPHandheld& operator=(const PSPHandheld&) = delete;

    bool isRunning() const { return m_process && m_process->isRunning(); }

    // Sends one command and waits (generously) for its answer; an empty object when none came.
    QJsonObject send(const QJsonObject& command, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        if (!m_process)
            return {};
        m_process->writeStdin(QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString() + "\n");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = m_buffer.left(end);
                m_buffer.remove(0, end + 1);
                return QJsonDocument::fromJson(line).object();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "the handheld did not answer " << QJsonDocument(command).toJson().toStdString();
                return {};
            }
            pollfd descriptor{m_process->stdoutFd(), POLLIN, 0};
            if (::poll(&descriptor, 1, int(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_process->stdoutFd(), chunk, sizeof chunk);
            if (n <= 0) {
                ADD_FAILURE() << "the handheld ended";
                return {};
            }
            m_buffer.append(chunk, n);
        }
    }

    // A request with the handheld's own token (or `token`, when given; an empty one sends none).
    QJsonObject request(const QString& method, const QString& path, const QJsonValue& body = QJsonValue::Undefined,
                        const std::optional<QString>& token = std::nullopt)
    {
        QJsonObject command{{"op", "request"}, {"method", method}, {"path", path}};
        if (!body.isUndefined())
            command["body"] = body;
        if (token)
            command["token"] = token->isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(*token);
        return send(command);
    }

private:
    std::unique_ptr<Subprocess> m_process;
    QByteArray m_buffer;
};

} // namespace pindrel::test
