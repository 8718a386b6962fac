#include "platform/Subprocess.h"

#include "platform/SerialQueue.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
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
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, SystemError> makePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("pipe2")));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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

// Runs `job` on the one thread of this process that starts children, and returns its result. A
// child's parent is the thread that started it, and a child that asks to end with its parent (the
// sandbox helper does, so that no run outlives the app) would otherwise end with whichever thread
// happened to start it. This thread never ends, so for every child "its parent" is the process.
int onSpawnerThread(const std::function<int()>& job)
{
    struct Task {
        const std::function<int()>* job;
        int result = 0;
        bool done = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Task*> tasks;
    };
    // Never destroyed: the thread may still wait on it while the process exits.
    static State* state = [] {
        auto* created = new State;
        std::thread([created] {
            setCurrentThreadName(QStringLiteral("pindrel.spawner"));
            std::unique_lock lock(created->mutex);
            for (;;) {
                created->changed.wait(lock, [created] { return !created->tasks.empty(); });
                Task* task = created->tasks.front();
                created->tasks.pop_front();
                lock.unlock();
                const int result = (*task->job)();
                lock.lock();
                task->result = result;
                task->done = true;
                created->changed.notify_all();
            }
        }).detach();
        return created;
    }();
    Task task{&job};
    std::unique_lock lock(state->mutex);
    state->tasks.push_back(&task);
    state->changed.notify_all();
    state->changed.wait(lock, [&task] { return task.done; });
    return task.result;
}

} // namespace

void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

UniqueFd openPidfd(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool sendSignalToPidfd(int pidfd, int signal)
{
    if (pidfd < 0)
        return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

std::expected<std::unique_ptr<Subprocess>, SystemError> Subprocess::spawn(const SubprocessSpec& spec)
{
    ignoreSigpipe();
    if (spec.executable.empty())
        return std::unexpected(SystemError::withText(QStringLiteral("no executable")));

    // Every descriptor is owned here; on any early return they close themselves.
    Pipe out, err, in;
    if (spec.captureStdout) {
        auto p = makePipe();
        if (!p) return std::unexpected(p.error());
        out = std::move(*p);
    }
    const bool mergeStderr = spec.mergeStderrIntoStdout && spec.captureStdout;
    if (spec.captureStderr && !mergeStderr) {
        auto p = makePipe();
        if (!p) return std::unexpected(p.error());
        err = std::move(*p);
    }
    if (spec.pipeStdin) {
        auto p = makePipe();
        if (!p) return std::unexpected(p.error());
        in = std::move(*p);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.read.valid())
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out.write.valid())
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDERR_FILENO);
    else if (err.write.valid())
        posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!spec.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());
    // The child gets standard input, output and error only. Other threads of this process may have
    // descriptors open without close-on-exec at this moment (a library's, or one being set up), and a
    // confined child could still write through any of them.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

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
    const int rc = onSpawnerThread([&] {
        return search ? posix_spawnp(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer)
                      : posix_spawn(&pid, spec.executable.c_str(), &actions, &attributes, argv.data(), envPointer);
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // The child holds its own copies of the ends it uses.
    out.write.reset();
    err.write.reset();
    in.read.reset();
    if (rc != 0)
        return std::unexpected(SystemError::fromErrno(rc, QString::fromStdString(spec.executable)));

    std::unique_ptr<Subprocess> process(new Subprocess());
    process->m_pid = pid;
    process->m_pidfd = openPidfd(pid); // the child is unreaped, so its pid cannot have been reused
    process->m_stdout = std::move(out.read);
    process->m_stderr = std::move(err.read);
    process->m_stdin = std::move(in.write);
    if (!process->m_pidfd.valid()) {
        const SystemError error = SystemError::fromErrno(errno, QStringLiteral("pidfd_open"));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(error);
    }
    return process;
}

Subprocess::~Subprocess()
{
    if (m_pidfd.valid() && !hasBeenReaped()) {
        sendSignal(SIGKILL);
        wait();
    }
}

void Subprocess::closeStdin()
{
    m_stdin.reset();
}

bool Subprocess::writeStdin(std::string_view data)
{
    while (!data.empty()) {
        if (!m_stdin.valid())
            return false;
        const ssize_t n = ::write(m_stdin.get(), data.data(), data.size());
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
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info, WEXITED) == 0) {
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
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG) != 0)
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
    pollfd fd{m_pidfd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

bool Subprocess::sendSignal(int signal) const
{
    {
        std::lock_guard lock(m_statusMutex);
        if (m_status)
            return false;
    }
    return sendSignalToPidfd(m_pidfd.get(), signal);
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
