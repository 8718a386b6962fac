/*
 * Runs a node script with piped standard input and exchanges one compact JSON line per command
 * with it. Replies are read from stdout into m_buffer, which keeps any bytes past the first
 * newline for the next send().
 */
#include "support/JsonLinePeer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <csignal>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace pindrel::test {

JsonLinePeer::JsonLinePeer(const QString& script, const QStringList& environment)
{
    SubprocessSpec spec;
    spec.executable = "node";
    spec.arguments = {(QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/") + script).toStdString()};
    std::vector<std::string> variables;
    // The whole parent environment is copied from environ, and the extra entries are appended
    // after it without removing duplicates.
    for (char** e = environ; *e; ++e)
        variables.emplace_back(*e);
    for (const QString& variable : environment)
        variables.push_back(variable.toStdString());
    spec.environment = variables;
    spec.pipeStdin = true;
    spec.captureStderr = false;
    // A failed spawn leaves m_process null: isRunning() is false, pid() is -1 and send() returns
    // an empty object.
    if (auto process = Subprocess::spawn(spec))
        m_process = std::move(*process);
}

JsonLinePeer::~JsonLinePeer()
{
    if (m_process) {
        // Closing stdin first gives the peer end of input before SIGTERM; wait() then reaps it.
        m_process->closeStdin();
        m_process->sendSignal(SIGTERM);
        m_process->wait();
    }
}

bool JsonLinePeer::isRunning() const
{
    return m_process && m_process->isRunning();
}

pid_t JsonLinePeer::pid() const
{
    return m_process ? m_process->pid() : -1;
}

QJsonObject JsonLinePeer::send(const QJsonObject& command, std::chrono::seconds limit)
{
    if (!m_process)
        return {};
    m_process->writeStdin(QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A line already buffered from an earlier read is answered first, since one read can carry
        // several lines. For example, with one complete line and half of another buffered, the
        // first is returned and the half stays.
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            return QJsonDocument::fromJson(line).object();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the peer did not answer " << QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString();
            return {};
        }
        pollfd descriptor{m_process->stdoutFd(), POLLIN, 0};
        // A poll timeout or error loops back, where the deadline check ends the wait.
        if (::poll(&descriptor, 1, int(left.count())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::read(m_process->stdoutFd(), chunk, sizeof chunk);
        // Zero bytes means the peer closed its output.
        if (n <= 0) {
            ADD_FAILURE() << "the peer ended";
            return {};
        }
        m_buffer.append(chunk, n);
    }
}

} // namespace pindrel::test
