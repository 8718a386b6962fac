#include "sandbox/Namespace.h"

#include "platform/UniqueFd.h"
#include "sandbox/WritablePath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pindrel::sandbox {

namespace {

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Whether this process may make the namespaces bubblewrap needs: as root a mount and a process
// namespace, otherwise a user namespace around them. Tried in a short-lived child, so that a system
// that forbids them (a container, a switched-off user namespace) falls back before anything runs.
std::string namespaceProblem()
{
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (::geteuid() != 0)
        flags |= CLONE_NEWUSER;
    const pid_t child = ::fork();
    if (child < 0)
        return errnoText("fork", errno);
    if (child == 0)
        ::_exit(::unshare(flags) == 0 ? 0 : (errno & 0xff));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return errnoText("waitpid", errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return errnoText("cannot create namespaces", WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
}

bool isBelow(const std::string& path, const char* folder)
{
    const size_t length = std::strlen(folder);
    return path.compare(0, length, folder) == 0 && (path.size() == length || path[length] == '/');
}

} // namespace

std::string runInNamespace(const std::string& bwrap, const SandboxWriteRule& rule, const char* insideFlag,
                           char** arguments)
{
    if (::access(bwrap.c_str(), X_OK) != 0)
        return errnoText(bwrap, errno);
    if (std::string problem = namespaceProblem(); !problem.empty())
        return problem;

    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return errnoText("cannot find the helper itself", errno);
    self[length] = '\0';

    std::vector<std::string> command = {bwrap,
                                        "--die-with-parent",
                                        "--unshare-pid",
                                        // A session of its own: the program cannot reach a terminal
                                        // of the caller (and push input into it).
                                        "--new-session",
                                        "--ro-bind", "/", "/",
                                        "--dev", "/dev",
                                        "--proc", "/proc"};
    std::set<std::string> bound;
    const auto bind = [&](const std::string& path, bool wholeTree) -> std::string {
        // /dev and /proc are made anew inside; their writable devices are there already.
        if (isBelow(path, "/dev") || isBelow(path, "/proc") || !bound.insert(path).second)
            return {};
        // Left open across the exec: bubblewrap binds what the descriptor names, and closes it.
        UniqueFd fd(openWritablePath(path, 0));
        if (!fd.valid()) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                return {}; // missing, or reached through a link: not granted under this spelling
            return errnoText("cannot open writable path " + path, errno);
        }
        struct stat info;
        if (::fstat(fd.get(), &info) != 0)
            return errnoText("cannot inspect writable path " + path, errno);
        // An exact folder would open the whole folder for writing: it stays read-only (stricter).
        if (S_ISDIR(info.st_mode) && !wholeTree)
            return {};
        command.insert(command.end(), {"--bind-fd", std::to_string(fd.release()), path});
        return {};
    };
    for (const std::string& path : rule.subpaths) {
        if (std::string problem = bind(path, true); !problem.empty())
            return problem;
    }
    for (const std::string& path : rule.literals) {
        if (std::string problem = bind(path, false); !problem.empty())
            return problem;
    }
    command.insert(command.end(), {"--", self, insideFlag});
    for (char** argument = arguments; *argument != nullptr; ++argument)
        command.emplace_back(*argument);

    std::vector<char*> argv;
    for (std::string& item : command)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    ::execv(bwrap.c_str(), argv.data());
    return errnoText("cannot run " + bwrap, errno);
}

} // namespace pindrel::sandbox
