#include "platform/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace pindrel {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

std::expected<Pipe, std::string> makePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

ExitStatus statusFrom(const siginfo_t& info)
{
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signaled = true;
        status.signal = info.si_status;
    }
    return status;
}

} // namespace

void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool sendSignalToPidfd(int pidfd, int signal)
{
    if (pidfd < 0)
        return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

std::expected<std::unique_ptr<Subprocess>, std::string> Subprocess::spawn(const SubprocessSpec& spec)
{
    ignoreSigpipe();
    if (spec.executable.empty())
        return std::unexpected(std::string("no executable"));

    Pipe out, err, in;
    auto cleanup = [&] {
        for (int* fd : {&out.read, &out.write, &err.read, &err.write, &in.read, &in.write})
            closeFd(*fd);
    };
    if (spec.captureStdout) {
        auto p = makePipe();
        if (!p) return std::unexpected(p.error());
        out = *p;
    }
    const bool mergeStderr = spec.mergeStderrIntoStdout && spec.captureStdout;
    if (spec.captureStderr && !mergeStderr) {
        auto p = makePipe();
        if (!p) { cleanup(); return std::unexpected(p.error()); }
        err = *p;
    }
    if (spec.pipeStdin) {
        auto p = makePipe();
        if (!p) { cleanup(); return std::unexpected(p.error()); }
        in = *p;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.read >= 0)
        posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out.write >= 0)
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, out.write, STDERR_FILENO);
    else if (err.write >= 0)
        posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!spec.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(spec.argv0.value_or(spec.executable));
    argvStrings.insert(argvStrings.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** envPointer = environ;
    if (spec.environment) {
        envStrings = *spec.environment;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        envPointer = envp.data();
    }

    pid_t pid = -1;
    const bool search = spec.executable.find('/') == std::string::npos;
    const int rc = search
        ? posix_spawnp(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer)
        : posix_spawn(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    closeFd(out.write);
    closeFd(err.write);
    closeFd(in.read);
    if (rc != 0) {
        cleanup();
        return std::unexpected(spec.executable + ": " + std::strerror(rc));
    }

    std::unique_ptr<Subprocess> process(new Subprocess());
    process->m_pid = pid;
    process->m_pidfd = openPidfd(pid); // the child is unreaped, so its pid cannot have been reused
    process->m_stdout = out.read;
    process->m_stderr = err.read;
    process->m_stdin = in.write;
    if (process->m_pidfd < 0) {
        const std::string reason = std::string("pidfd_open: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(reason);
    }
    return process;
}

Subprocess::~Subprocess()
{
    if (m_pidfd >= 0 && !hasBeenReaped()) {
        sendSignal(SIGKILL);
        wait();
    }
    closeFd(m_stdout);
    closeFd(m_stderr);
    closeFd(m_stdin);
    closeFd(m_pidfd);
}

void Subprocess::closeStdin()
{
    closeFd(m_stdin);
}

bool Subprocess::writeStdin(std::string_view data)
{
    while (!data.empty()) {
        if (m_stdin < 0)
            return false;
        const ssize_t n = ::write(m_stdin, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

ExitStatus Subprocess::wait()
{
    std::lock_guard reap(m_reapMutex);
    {
        std::lock_guard lock(m_statusMutex);
        if (m_status)
            return *m_status;
    }
    siginfo_t info{};
    ExitStatus status{true, 0, 0};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED) == 0) {
            status = statusFrom(info);
            break;
        }
        if (errno != EINTR)
            break; // somebody else reaped the child; its status is lost
    }
    std::lock_guard lock(m_statusMutex);
    m_status = status;
    return status;
}

std::optional<ExitStatus> Subprocess::tryWait()
{
    std::unique_lock reap(m_reapMutex, std::try_to_lock);
    std::lock_guard lock(m_statusMutex);
    if (m_status || !reap.owns_lock())
        return m_status;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) != 0)
        return std::nullopt;
    if (info.si_pid == 0)
        return std::nullopt;
    m_status = statusFrom(info);
    return m_status;
}

bool Subprocess::isRunning() const
{
    {
        std::lock_guard lock(m_statusMutex);
        if (m_status)
            return false;
    }
    // A pidfd turns readable when its process terminates.
    pollfd fd{m_pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

bool Subprocess::sendSignal(int signal) const
{
    {
        std::lock_guard lock(m_statusMutex);
        if (m_status)
            return false;
    }
    return sendSignalToPidfd(m_pidfd, signal);
}

std::string Subprocess::readAll(int fd)
{
    std::string result;
    if (fd >= 0)
        readUntilEnd(fd, [&](std::string_view chunk) { result.append(chunk); });
    return result;
}

void readUntilEnd(int fd, const std::function<void(std::string_view)>& onChunk)
{
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            onChunk(std::string_view(buffer.data(), static_cast<size_t>(n)));
        else if (n == 0 || errno != EINTR)
            break;
    }
}

} // namespace pindrel
