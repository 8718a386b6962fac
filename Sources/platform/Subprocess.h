#pragma once

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel {

// How a child process ended.
struct ExitStatus {
    bool signaled = false; // true: killed by `signal`; false: exited with `code`
    int code = 0;
    int signal = 0;

    bool success() const { return !signaled && code == 0; }
    // The conventional single number: the exit code, or 128 + the signal for a killed process, so a
    // death by a signal is never zero.
    int terminationStatus() const { return signaled ? 128 + signal : code; }
    bool operator==(const ExitStatus&) const = default;
};

struct SubprocessSpec {
    std::string executable;             // a path; without a slash it is searched on this process's PATH
    std::vector<std::string> arguments; // after argv[0]
    std::optional<std::string> argv0;   // defaults to `executable`
    std::string workingDirectory;       // empty: inherit
    // The exact environment ("KEY=value"); nullopt inherits this process's environment.
    std::optional<std::vector<std::string>> environment;
    bool pipeStdin = false; // false: standard input is /dev/null
    bool captureStdout = true; // false: /dev/null
    bool captureStderr = true; // false: /dev/null
    // Standard error goes into the standard output pipe (needs captureStdout; captureStderr is then
    // ignored).
    bool mergeStderrIntoStdout = false;
};

// A child process started with posix_spawn in its own process group, with pipes for its output and a
// pidfd through which it is waited for and signalled (so a reused pid is never hit). It inherits no
// descriptor but its standard input, output and error. wait(), tryWait(), isRunning() and
// sendSignal() may be called from any thread; the stdin calls from one thread only.
class Subprocess {
public:
    // Fails with the step that failed ("pipe2: ...", "pidfd_open: ...") or, when the program cannot be
    // started, "<executable>: <reason>".
    static std::expected<std::unique_ptr<Subprocess>, SystemError> spawn(const SubprocessSpec& spec);

    // Kills (SIGKILL) and reaps the child if it was never waited for, and closes every descriptor.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }
    // Read ends of the output pipes (-1 when not captured); they stay owned by the Subprocess.
    int stdoutFd() const { return m_stdout.get(); }
    int stderrFd() const { return m_stderr.get(); }
    void closeStdin();

    // Writes all of `data` to standard input (blocking). False when the child closed it.
    bool writeStdin(std::string_view data);

    // Blocks until the child has exited and reaps it. Later calls return the same status.
    ExitStatus wait();
    // The status if the child has exited (reaping it), else nullopt. Never blocks.
    std::optional<ExitStatus> tryWait();
    // False once the child has terminated (reaped or not). Never blocks and never reaps.
    bool isRunning() const;

    // Sends a signal through the pidfd. False when the child has already been reaped; a child that
    // exited but was not reaped yet takes the signal harmlessly.
    bool sendSignal(int signal) const;

    // Reads the whole of one output pipe until end-of-file (blocking).
    static std::string readAll(int fd);

private:
    Subprocess() = default;
    bool hasBeenReaped() const
    {
        std::lock_guard lock(m_statusMutex);
        return m_status.has_value();
    }
    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    UniqueFd m_stdin;
    std::mutex m_reapMutex; // held while reaping
    mutable std::mutex m_statusMutex;
    std::optional<ExitStatus> m_status;
};

// Reads `fd` until end-of-file or a read error (an interrupted read is retried), with one reused
// 64 KiB buffer, handing every chunk to `onChunk` as it arrives.
void readUntilEnd(int fd, const std::function<void(std::string_view)>& onChunk);

// Opens a pidfd for a process that is not our child (a descendant found in /proc), so that it can be
// signalled later without the risk of hitting a reused pid. Invalid when it is gone.
UniqueFd openPidfd(pid_t pid);
bool sendSignalToPidfd(int pidfd, int signal);

// Ignores SIGPIPE in the whole process (writes to a closed pipe then fail with EPIPE). Idempotent.
void ignoreSigpipe();

} // namespace pindrel
