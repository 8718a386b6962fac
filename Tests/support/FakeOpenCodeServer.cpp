/*
 * Writes a scenario object to a JSON file in a temporary folder, names it, a request log and a
 * recorded event file in environment variables, and wraps them in a harness process run through
 * /usr/bin/env node. FakeOpenCodeServer starts that process with PeerProcess, which reads the port
 * from the first output line, and stops it when destroyed. Requests are read back by parsing the
 * log as one JSON object per line.
 */
#include "support/FakeOpenCodeServer.h"

#include "harness/HarnessEnvironment.h"
#include "platform/Subprocess.h"

#include <QFile>
#include <QJsonDocument>

#include <unistd.h>

namespace pindrel::test {

FakeOpenCodeScenario::FakeOpenCodeScenario(const QJsonObject& scenario, QString logFile)
    : m_logFile(std::move(logFile))
{
    // Without a given log path, the log lives in the temporary folder and disappears with this
    // object.
    if (m_logFile.isEmpty())
        m_logFile = m_folder.filePath(QStringLiteral("requests.jsonl"));
    // An empty scenario writes no file and leaves m_scenarioFile empty, which keeps
    // FAKE_OPENCODE_SCENARIO out of environment().
    if (!scenario.isEmpty()) {
        m_scenarioFile = m_folder.filePath(QStringLiteral("scenario.json"));
        QFile file(m_scenarioFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(scenario).toJson());
    }
}

QString FakeOpenCodeScenario::scriptPath()
{
    return QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/fake-opencode-server.mjs");
}

EnvironmentMap FakeOpenCodeScenario::environment() const
{
    EnvironmentMap environment;
    if (!m_scenarioFile.isEmpty())
        environment.insert(QStringLiteral("FAKE_OPENCODE_SCENARIO"), m_scenarioFile);
    environment.insert(QStringLiteral("FAKE_OPENCODE_LOG"), m_logFile);
    environment.insert(QStringLiteral("FAKE_OPENCODE_RECORDING"),
                       QStringLiteral(PINDREL_TEST_FIXTURES "/harness-output/opencode-serve/events.raw.txt"));
    return environment;
}

HarnessProcess FakeOpenCodeScenario::process(const QString& directory, const QString& password) const
{
    HarnessProcess process;
    process.executable = QStringLiteral("/usr/bin/env");
    process.arguments = {QStringLiteral("node"), scriptPath(), QStringLiteral("serve")};
    process.workingDirectory = directory;
    EnvironmentMap environment = applicationEnvironment();
    for (auto it = environment.begin(); it != environment.end();) {
        if (it.key().startsWith(QLatin1String("FAKE_OPENCODE_")))
            it = environment.erase(it);
        else
            ++it;
    }
    environment.insert(this->environment());
    environment.insert(QStringLiteral("OPENCODE_SERVER_USERNAME"), QStringLiteral("opencode"));
    environment.insert(QStringLiteral("OPENCODE_SERVER_PASSWORD"), password);
    process.environment = environment;
    return process;
}

QList<QJsonObject> FakeOpenCodeScenario::requests() const
{
    QList<QJsonObject> list;
    QFile file(m_logFile);
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // The log is reread whole on each call; blank lines are skipped, and a line that is not a JSON
    // object becomes an empty object rather than being dropped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            list << QJsonDocument::fromJson(line).object();
    }
    return list;
}

QList<QJsonObject> FakeOpenCodeScenario::requests(const QString& method) const
{
    QList<QJsonObject> list;
    for (const QJsonObject& request : requests()) {
        // Exact match on the logged "method" field.
        if (request.value(QLatin1String("method")).toString() == method)
            list << request;
    }
    return list;
}

FakeOpenCodeServer::FakeOpenCodeServer(const QJsonObject& scenario, const QString& directory, const QString& password)
    : m_scenario(scenario)
{
    m_peer = PeerProcess::start(m_scenario.process(directory, password).subprocessSpec());
}

FakeOpenCodeServer::~FakeOpenCodeServer()
{
    m_peer.stop();
}

} // namespace pindrel::test
