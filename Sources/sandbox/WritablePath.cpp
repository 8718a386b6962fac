/*
 * Opens a path as an O_PATH descriptor without following a symbolic link at any component. openat2
 * with RESOLVE_NO_SYMLINKS does this in one call; kernels that answer ENOSYS get a walk from the
 * root, one openat per component.
 */
#include "sandbox/WritablePath.h"

#include "platform/UniqueFd.h"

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
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return -1;
    // The walk always starts at "/", so index 0 is taken as the leading slash and skipped.
    size_t at = 1;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        // Empty names, from doubled or trailing slashes, and "." leave the current folder as it
        // is.
        if (name.empty() || name == ".")
            continue;
        // ".." is refused rather than resolved, so the walk can only descend.
        if (name == "..") {
            errno = EINVAL;
            return -1;
        }
        const bool last = at >= path.size();
        const int next =
            ::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        if (next < 0)
            return -1;
        current.reset(next);
    }
    // A trailing link opened with O_PATH | O_NOFOLLOW is the link itself: refuse it as well.
    struct stat info;
    if (::fstat(current.get(), &info) != 0)
        return -1;
    if (S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    // openat always sets O_CLOEXEC here; it is cleared only when the caller left it out of
    // `flags`, so the descriptor can survive an exec.
    if ((flags & O_CLOEXEC) == 0)
        ::fcntl(current.get(), F_SETFD, 0);
    return current.release();
}

} // namespace

int openWritablePath(const std::string& path, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // Only ENOSYS falls back; any other openat2 failure, such as ELOOP for a link, is returned as
    // it is.
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return openByComponents(path, flags);
}

} // namespace pindrel::sandbox
