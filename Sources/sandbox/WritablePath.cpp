#include "sandbox/WritablePath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pindrel::sandbox {

namespace {

// The same walk one component at a time, for kernels without openat2 (before 5.6).
int openByComponents(const std::string& path, int flags)
{
    int current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (current >= 0 && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            ::close(current);
            errno = EINVAL;
            return -1;
        }
        const bool last = at >= path.size();
        const int next = ::openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        const int error = errno;
        ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    if (current < 0)
        return -1;
    // A trailing link opened with O_PATH | O_NOFOLLOW is the link itself: refuse it as well.
    struct stat info;
    if (::fstat(current, &info) != 0 || S_ISLNK(info.st_mode)) {
        ::close(current);
        errno = ELOOP;
        return -1;
    }
    if ((flags & O_CLOEXEC) == 0)
        ::fcntl(current, F_SETFD, 0);
    return current;
}

} // namespace

int openWritablePath(const std::string& path, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return openByComponents(path, flags);
}

} // namespace pindrel::sandbox
