#pragma once

#include "harness/HarnessProcess.h"
#include "platform/Clock.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pindrel {

class Subprocess;

// One launched `opencode serve` process that the runner keeps between the turns of a chat. It reads
// the server's standard output and standard error on two threads of its own, finds the port in the
// first "http://127.0.0.1:<port>" the server prints on either stream, keeps the last 256 KiB of
// standard error across every turn that uses it, and tells the turn attached to it when the port is
// known and when the process has ended.
//
// Destroying the object does not stop the process; the runner stops it (its whole tree) when it
// drops the server from its table. All members may be called from any thread; callbacks run after
// the server's lock has been released, on the thread that delivers them.
class OpenCodeManagedServer {
public:
    using ReadyHandler = std::function<void(int64_t port)>;
    using ExitHandler = std::function<void(int32_t status)>;

    static constexpr qsizetype outputLimit = 32768;  // characters searched for the port
    static constexpr qsizetype stderrLimit = 262144; // bytes of standard error kept

    // Launches `process` (standard input from the null device) with the password its environment
    // carries. `now` is the time of last use. Fails with the launch error.
    static std::expected<std::shared_ptr<OpenCodeManagedServer>, QString> launch(HarnessProcess process, QString password,
                                                                                Clock::TimePoint now);

    // The configuration that decides whether a running server may serve a turn: the working folder,
    // and the path and modification time of "$XDG_CONFIG_HOME/opencode/opencode.json" and
    // "$XDG_DATA_HOME/opencode/auth.json" for each variable the environment has, joined with "|".
    static QString configurationSignature(const HarnessProcess& process);

    ~OpenCodeManagedServer();
    OpenCodeManagedServer(const OpenCodeManagedServer&) = delete;
    OpenCodeManagedServer& operator=(const OpenCodeManagedServer&) = delete;

    const std::shared_ptr<Subprocess>& process() const { return m_process; }
    const QString& password() const { return m_password; }
    const QString& signature() const { return m_signature; }
    // The folder the server runs in (the chat folder).
    QString workingDirectory() const { return m_configuration.workingDirectory.value_or(QString()); }

    // Stores both callbacks. When the process has ended, calls onExit now (even when a port was
    // found); else, when the port is known, calls onReady now; else they are called later, once each.
    void attach(ReadyHandler onReady, ExitHandler onExit);
    // Clears the callbacks and marks the server used at `now`.
    void detach(Clock::TimePoint now);

    Clock::TimePoint lastUsedAt() const;
    std::optional<int64_t> port() const;
    std::optional<int32_t> exitCode() const;
    // The retained standard error, decoded as UTF-8.
    QString stderrText() const;

private:
    OpenCodeManagedServer(HarnessProcess configuration, QString password, Clock::TimePoint now);
    // Takes one chunk that a reader read; returns the ready callback to call with a newly found port.
    void take(const QByteArray& chunk, bool isErrorStream);
    void exited(int32_t status);

    const HarnessProcess m_configuration;
    const QString m_password;
    const QString m_signature;
    std::shared_ptr<Subprocess> m_process;

    mutable std::mutex m_mutex;
    Clock::TimePoint m_lastUsed;
    std::optional<int64_t> m_port;
    std::optional<int32_t> m_exitCode;
    QString m_output;
    QByteArray m_errors;
    ReadyHandler m_ready;
    ExitHandler m_exited;
};

} // namespace pindrel
