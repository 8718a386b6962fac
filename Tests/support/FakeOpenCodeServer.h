#pragma once

#include "harness/HarnessProcess.h"
#include "support/PeerProcess.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace pindrel {
class Subprocess;
}

namespace pindrel::test {

// The stand-in OpenCode server (Tests/peers/fake-opencode-server.mjs) and what it needs: a scenario
// file, a request log and the environment that points it at both.
class FakeOpenCodeScenario {
public:
    // `scenario` empty: the recorded exchange of Tests/fixtures/harness-output/opencode-serve.
    explicit FakeOpenCodeScenario(const QJsonObject& scenario = {}, QString logFile = {});

    // The variables the stand-in reads (scenario, log, recording), to add to a process environment.
    EnvironmentMap environment() const;
    // A process that runs the stand-in in `directory` with this password.
    HarnessProcess process(const QString& directory, const QString& password) const;
    // Every request logged so far, in order (the start of each server is logged with method "START").
    QList<QJsonObject> requests() const;
    QList<QJsonObject> requests(const QString& method) const;
    const QString& logFile() const { return m_logFile; }

    static QString scriptPath();

private:
    QTemporaryDir m_folder;
    QString m_scenarioFile;
    QString m_logFile;
};

// The stand-in started directly (no sandbox) on a free port of 127.0.0.1. Stopped when destroyed.
class FakeOpenCodeServer {
public:
    FakeOpenCodeServer(const QJsonObject& scenario, const QString& directory, const QString& password);
    ~FakeOpenCodeServer();

    int port() const { return m_peer.port; }
    const FakeOpenCodeScenario& scenario() const { return m_scenario; }
    QList<QJsonObject> requests(const QString& method) const { return m_scenario.requests(method); }

private:
    FakeOpenCodeScenario m_scenario;
    PeerProcess m_peer;
};

} // namespace pindrel::test
