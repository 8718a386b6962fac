#include "support/FakeModelProvider.h"

#include "platform/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

extern char** environ;

namespace pindrel::test {

FakeModelProvider::FakeModelProvider()
{
    static int counter = 0;
    m_logFolder = QDir::tempPath() + QStringLiteral("/pindrel-provider-%1-%2").arg(::getpid()).arg(++counter);
    QDir(m_logFolder).removeRecursively();
    QDir().mkpath(m_logFolder);

    SubprocessSpec spec;
    spec.executable = "node";
    spec.arguments = {PINDREL_SOURCE_DIR "/Tests/peers/fake-model-provider.mjs"};
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.push_back("FAKE_PORT=0");
    environment.push_back("FAKE_LOG_DIR=" + m_logFolder.toStdString());
    spec.environment = environment;
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return;
    m_process = std::move(*process);

    // The first line names the port.
    QByteArray line;
    char c;
    while (!line.endsWith('\n') && ::read(m_process->stdoutFd(), &c, 1) == 1)
        line.append(c);
    const auto match = QRegularExpression(QStringLiteral(":(\\d+)\\s*$")).match(QString::fromUtf8(line));
    if (match.hasMatch())
        m_port = match.captured(1).toInt();
}

FakeModelProvider::~FakeModelProvider()
{
    if (m_process) {
        m_process->sendSignal(SIGTERM);
        m_process->wait();
    }
    QDir(m_logFolder).removeRecursively();
}

QString FakeModelProvider::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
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
