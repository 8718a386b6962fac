#pragma once

#include "platform/Subprocess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace pindrel::test {

// A test peer under node (a script in Tests/peers) that takes one JSON command per line on its
// standard input and answers each with one JSON line on its standard output. Stopped (SIGTERM, then
// waited for) when destroyed.
class JsonLinePeer {
public:
    // Starts `node Tests/peers/<script>` with this process's environment plus `environment`
    // ("NAME=value" entries).
    JsonLinePeer(const QString& script, const QStringList& environment);
    ~JsonLinePeer();
    JsonLinePeer(const JsonLinePeer&) = delete;
    JsonLinePeer& operator=(const JsonLinePeer&) = delete;

    bool isRunning() const;
    pid_t pid() const;

    // Sends one command and waits (generously) for its answer; an empty object, and a test failure,
    // when none came.
    QJsonObject send(const QJsonObject& command, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    std::unique_ptr<Subprocess> m_process;
    QByteArray m_buffer;
};

} // namespace pindrel::test
