/*
 * Spawns a peer with captured stdout and reads its first line to find the port it listens on;
 * stop() sends SIGTERM and reaps it.
 */
#include "support/PeerProcess.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <csignal>
#include <unistd.h>

namespace pindrel::test {

PeerProcess PeerProcess::start(SubprocessSpec spec)
{
    PeerProcess peer;
    spec.captureStdout = true;
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return peer;
    peer.process = std::move(*process);
    QByteArray line;
    char c;
    // One byte per read, so nothing past the first newline is consumed; end of output also stops
    // the loop.
    while (!line.endsWith('\n') && ::read(peer.process->stdoutFd(), &c, 1) == 1)
        line.append(c);
    const auto match = QRegularExpression(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(line));
    if (match.hasMatch())
        peer.port = match.captured(1).toInt();
    return peer;
}

void PeerProcess::stop()
{
    if (process) {
        process->sendSignal(SIGTERM);
        process->wait();
    }
}

} // namespace pindrel::test
