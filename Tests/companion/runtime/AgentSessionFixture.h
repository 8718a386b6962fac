/*
 * Gives each test its own temporary support folder, a HarnessRunner that launches the fixture
 * harness program for a chosen set of harness kinds, and a CompanionAgentRuntime built on both
 * with a manual wall clock. Tests reach the runtime through call(), which passes a
 * CompanionHTTPRequest straight to handle() without any socket. They read results back through
 * json(), the decoded store file and the argument file the harness leaves in a chat folder. SetUp
 * must run before start(), because start() hands m_supportPath to the runtime.
 */
#pragma once

#include "companion/runtime/CompanionAgentRuntime.h"
#include "harness/HarnessRunner.h"
#include "support/TestPaths.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace pindrel::test {

// An agent-session actor on a support folder of its own, with a runner that starts the stand-in
// harness (Tests/fixtures/agents/agent-harness) for the installed harnesses through the real process
// builder and sandbox helper, a calendar the test moves, and helpers to send requests.
class AgentSessionFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // Stops the test here when the temporary folder could not be made, so no helper below
        // works on the path of an invalid folder.
        ASSERT_TRUE(m_support.isValid());
        m_supportPath = m_support.path();
    }

    void TearDown() override
    {
        // The actor was built with a copy of m_runner, so it is released first and the runner
        // after it, never the other way round.
        m_agents.reset();
        m_runner.reset();
    }

    // The runner: the stand-in for exactly the `installed` harnesses.
    std::shared_ptr<HarnessRunner> makeRunner(QList<HarnessKind> installed = {HarnessKind::claude, HarnessKind::gemini},
                                              HarnessTimeoutPolicy timeouts = {})
    {
        HarnessRunner::Options options;
        // The runner keeps only this address. m_coordinator is declared before m_runner and
        // m_agents, so it is destroyed after them and outlives every use.
        options.coordinator = &m_coordinator;
        options.timeouts = timeouts;
        options.killGrace = std::chrono::milliseconds(300);
        const QString harness = fixturePath(QStringLiteral("agents/agent-harness"));
        // Kinds in `installed` resolve to the fixture harness and all others to nullopt, so a kind
        // left out looks uninstalled. The lambda copies both values, so it stays valid after
        // makeRunner returns.
        options.builder.executableOverride = [harness, installed](HarnessKind kind) -> std::optional<QString> {
            return installed.contains(kind) ? std::optional<QString>(harness) : std::nullopt;
        };
        options.builder.sandboxExecutable = builtProgram(QStringLiteral("pindrel-sandbox"));
        options.builder.homeFolder = m_supportPath;
        return HarnessRunner::create(std::move(options));
    }

    // (Re)creates the actor on the support folder, as a start of the program does.
    CompanionAgentRuntime& start(std::shared_ptr<HarnessRunner> runner = nullptr, std::shared_ptr<Clock> clock = nullptr)
    {
        // The old actor is destroyed before the new one is created on the same support folder, as
        // at a program restart, so two actors never exist side by side.
        m_agents.reset();
        // A passed runner replaces m_runner. With none, an existing runner is reused, and only the
        // first start makes the default one for the two default kinds.
        if (runner)
            m_runner = std::move(runner);
        else if (!m_runner)
            m_runner = makeRunner();
        // A null clock is passed through as given. The wall clock is the shared ManualWallClock,
        // so stored times stay at 1'780'000'000'123 ms unless a test moves it.
        m_agents = CompanionAgentRuntime::create({m_runner, workspaceFolder(), m_supportPath, m_wallClock, std::move(clock)});
        return *m_agents;
    }

    QString workspaceFolder() const { return WorkspaceLayout(m_supportPath).workspaceFolder(); }
    QString chatFolder(const QString& sessionID) const { return WorkspaceLayout(m_supportPath).chatFolder(QUuid::fromString(sessionID)); }
    QString storeFile() const { return m_supportPath + QStringLiteral("/agent-sessions.json"); }

    CompanionHTTPResponse call(const QString& method, const QString& path, const QString& body = {})
    {
        // The path goes into the request and again as the routing path. No query string is
        // stripped here, unlike in the SDK bridge, and the third request field is left empty.
        return m_agents->handle(CompanionHTTPRequest{method, path, {}, body}, path);
    }
    CompanionHTTPResponse call(const QString& method, const QString& path, const QJsonObject& body)
    {
        return call(method, path, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
    }
    static QJsonValue json(const CompanionHTTPResponse& response)
    {
        QJsonParseError error{};
        // Fragments (true, false) are read inside an array.
        const QJsonDocument document = QJsonDocument::fromJson("[" + response.body.toUtf8() + "]", &error);
        // An empty body becomes "[]", which parses but has no element 0, so it yields Undefined
        // just like a parse error. A body of true becomes [true] and yields true.
        return error.error == QJsonParseError::NoError ? document.array().at(0) : QJsonValue(QJsonValue::Undefined);
    }
    static QString errorCode(const CompanionHTTPResponse& response)
    {
        return json(response).toObject().value(QStringLiteral("error")).toString();
    }

    // A new session; its id.
    QString createSession(const QString& title = QStringLiteral("Test"))
    {
        const CompanionHTTPResponse created = call(QStringLiteral("POST"), QStringLiteral("/opencode/session"),
                                                   QJsonObject{{QStringLiteral("title"), title}});
        EXPECT_EQ(created.status, 200) << created.body.toStdString();
        return json(created).toObject().value(QStringLiteral("id")).toString();
    }

    static QJsonObject promptBody(const QString& text, const QString& model = {})
    {
        QJsonObject body{{QStringLiteral("parts"),
                          QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}}}}};
        if (!model.isEmpty())
            body.insert(QStringLiteral("model"),
                        QJsonObject{{QStringLiteral("providerID"), QStringLiteral("pindrel")}, {QStringLiteral("modelID"), model}});
        return body;
    }
    // Sends a prompt and waits for the run's answer.
    CompanionHTTPResponse prompt(const QString& id, const QString& text, const QString& model = {})
    {
        return call(QStringLiteral("POST"), QStringLiteral("/opencode/session/") + id + QStringLiteral("/message"),
                    promptBody(text, model));
    }
    // Sends a prompt without waiting for its run.
    CompanionHTTPResponse promptAsync(const QString& id, const QString& text, const QString& model = {})
    {
        return call(QStringLiteral("POST"), QStringLiteral("/opencode/session/") + id + QStringLiteral("/prompt_async"),
                    promptBody(text, model));
    }

    QJsonArray messages(const QString& id)
    {
        return json(call(QStringLiteral("GET"), QStringLiteral("/opencode/session/") + id + QStringLiteral("/message"))).toArray();
    }
    QJsonObject status(const QString& id)
    {
        // The status route answers one object keyed by session id. An id it does not list gives an
        // empty object.
        return json(call(QStringLiteral("GET"), QStringLiteral("/opencode/session/status"))).toObject().value(id).toObject();
    }

    // The sessions the store file holds now.
    QList<CompanionAgentSession> sessionsOnDisk() const
    {
        QFile file(storeFile());
        // A missing file and one that fails to decode both give an empty list, so callers cannot
        // tell them apart.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return CompanionAgentStoreFile::decode(file.readAll()).value_or(QList<CompanionAgentSession>{});
    }
    std::optional<CompanionAgentSession> sessionOnDisk(const QString& id) const
    {
        for (const CompanionAgentSession& session : sessionsOnDisk()) {
            if (session.id == id)
                return session;
        }
        return std::nullopt;
    }

    // The harness's arguments in its last turn of the session.
    QStringList harnessArguments(const QString& id) const
    {
        QFile file(chatFolder(id) + QStringLiteral("/agent-arguments"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList arguments;
        // The file holds NUL-terminated arguments, so splitting "a\0b\0" gives a, b and a trailing
        // empty piece that removeLast drops.
        for (const QByteArray& argument : file.readAll().split('\0'))
            arguments.append(QString::fromUtf8(argument));
        arguments.removeLast(); // after the last terminator
        return arguments;
    }

    // Waits (generously) until `condition` holds; false when it never did.
    static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is checked at least once and again every 10 ms. False comes back only
        // after it has still failed past the deadline.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    QTemporaryDir m_support;
    // Tests may point this elsewhere inside m_support before start(). The layout helpers and
    // storeFile() read it on every call.
    QString m_supportPath;
    WorkspaceWriterCoordinator m_coordinator;
    std::shared_ptr<ManualWallClock> m_wallClock =
        std::make_shared<ManualWallClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'780'000'000'123)));
    std::shared_ptr<HarnessRunner> m_runner;
    std::shared_ptr<CompanionAgentRuntime> m_agents;
};

} // namespace pindrel::test
