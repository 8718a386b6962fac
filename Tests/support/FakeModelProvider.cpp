/*
 * Starts the node fake model provider as a peer process with the current environment plus a
 * request for a free port and a log folder for this instance, and reads back what it logged. The
 * same folder holds the marker file that setRefusingKeys creates or removes.
 */
#include "support/FakeModelProvider.h"


#include <QDir>
#include <QFile>

#include <unistd.h>

extern char** environ;

namespace pindrel::test {

FakeModelProvider::FakeModelProvider()
{
    static int counter = 0;
    // The process id plus a counter keeps apart the folders of parallel test processes and of
    // several providers in one process; a leftover folder is wiped first.
    m_logFolder = QDir::tempPath() + QStringLiteral("/pindrel-provider-%1-%2").arg(::getpid()).arg(++counter);
    QDir(m_logFolder).removeRecursively();
    QDir().mkpath(m_logFolder);

    SubprocessSpec spec;
    spec.executable = "node";
    spec.arguments = {PINDREL_SOURCE_DIR "/Tests/peers/fake-model-provider.mjs"};
    std::vector<std::string> environment;
    // Copies the inherited environment entry by entry, then appends the two variables.
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.push_back("FAKE_PORT=0");
    environment.push_back("FAKE_LOG_DIR=" + m_logFolder.toStdString());
    spec.environment = environment;
    m_peer = PeerProcess::start(std::move(spec));
}

FakeModelProvider::~FakeModelProvider()
{
    // Stops the peer before deleting the folder it writes into.
    m_peer.stop();
    QDir(m_logFolder).removeRecursively();
}

QString FakeModelProvider::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_peer.port);
}

void FakeModelProvider::setRefusingKeys(bool refusing)
{
    QFile marker(m_logFolder + QStringLiteral("/refuse-keys"));
    if (refusing)
        marker.open(QIODevice::WriteOnly);
    else
        marker.remove();
}

QByteArray FakeModelProvider::requestLog() const
{
    QByteArray all;
    const QDir folder(m_logFolder);
    for (const QString& name : folder.entryList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

} // namespace pindrel::test
