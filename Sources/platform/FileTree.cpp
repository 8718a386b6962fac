/*
 * File-system helpers that work mostly relative to open folder descriptors: creating folder
 * chains, resolving paths, listing folders, opening items strictly below a root without following
 * links, recursive removal and copying, renames that swap or refuse to replace, brief shared locks
 * and bounded reads. Failures come back as SystemError values built from errno by a few local
 * helpers. removeTreeAt and copyItemBelow recurse through listFolder, examine each item without
 * following links and reopen subfolders with O_NOFOLLOW, so a link standing where a folder was
 * expected is never descended.
 */
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pindrel {

namespace {

// stat follows links, so a link to a folder counts as a folder.
bool isFolder(const QByteArray& path)
{
    struct stat info;
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns 0 or an errno value. mkdir is tried first; only ENOENT makes it recurse to create the
// parent and retry. Example: for /a/b/c with only /a present, the first mkdir fails with ENOENT,
// the recursion creates /a/b, and the retry creates /a/b/c. EEXIST counts as success only when the
// existing item is a folder; otherwise the result is ENOTDIR.
int makeFolders(const QByteArray& path, mode_t mode)
{
    if (::mkdir(path.constData(), mode) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST)
        return isFolder(path) ? 0 : ENOTDIR;
    if (error != ENOENT)
        return error;
    const qsizetype slash = path.lastIndexOf('/');
    // A single relative name or a child of / has no parent left to create, so the ENOENT stands.
    if (slash <= 0)
        return error;
    if (int parent = makeFolders(path.left(slash), mode); parent != 0)
        return parent;
    if (::mkdir(path.constData(), mode) == 0)
        return 0;
    error = errno;
    // EEXIST on the retry is accepted when a folder appeared in between, for example one made by
    // another process.
    return error == EEXIST && isFolder(path) ? 0 : error;
}

} // namespace

std::expected<void, SystemError> createFolder(const QString& path, mode_t mode)
{
    // Cleaning first drops trailing slashes and repeated separators, so the recursion never splits
    // off an empty last part; the error names the cleaned path.
    const QString clean = QDir::cleanPath(path);
    if (int error = makeFolders(QFile::encodeName(clean), mode); error != 0)
        return std::unexpected(SystemError::fromErrno(error, QStringLiteral("create the folder"), clean));
    return {};
}

QString standardizedPath(const QString& path)
{
    // Made absolute against the current folder, then '.', '..' and repeated slashes are removed
    // lexically; links stay unresolved.
    return QDir::cleanPath(QDir(path).absolutePath());
}

// realpath needs an existing path, so while it fails, trailing components are moved into `rest`
// until a prefix resolves, and are then appended again. Example: /link/new/file.txt, where only
// /link exists and points to /real, gives /real/new/file.txt. When even the first component below
// / fails, the standardized path is returned unresolved.
QString resolvedPath(const QString& path)
{
    QString rest;
    QString existing = standardizedPath(path);
    for (;;) {
        char buffer[PATH_MAX];
        if (::realpath(QFile::encodeName(existing).constData(), buffer)) {
            QString resolved = QFile::decodeName(buffer);
            if (!rest.isEmpty())
                resolved = QDir::cleanPath(resolved + QLatin1Char('/') + rest);
            return resolved;
        }
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return standardizedPath(path);
        const QString component = existing.mid(slash + 1);
        rest = rest.isEmpty() ? component : component + QLatin1Char('/') + rest;
        existing = existing.left(slash);
    }
}

namespace {

// The last errno value as a failure.
std::unexpected<SystemError> lastError()
{
    return std::unexpected(SystemError::fromErrno(errno));
}

std::unexpected<SystemError> failure(int code)
{
    return std::unexpected(SystemError::fromErrno(code));
}

// Success for 0 (a call that returned 0), the last errno value otherwise.
std::expected<void, SystemError> checked(int result)
{
    if (result != 0)
        return lastError();
    return {};
}

// The descriptor a call returned, or the last errno value when it returned -1.
std::expected<UniqueFd, SystemError> opened(long fd)
{
    // Takes a long so that the raw openat2 syscall result can be passed unchanged.
    if (fd < 0)
        return lastError();
    return UniqueFd(static_cast<int>(fd));
}

} // namespace

std::expected<std::vector<QByteArray>, SystemError> listFolder(int folderFd)
{
    // A second descriptor for the same folder is opened because fdopendir takes over whatever it
    // is given; the caller's folderFd stays open and keeps its own read position.
    auto copy = opened(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy)
        return std::unexpected(copy.error());
    // The stream owns the descriptor from here on; closedir closes it.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy->get()), ::closedir);
    if (!dir)
        return lastError();
    // Released only after fdopendir succeeded; if it fails, the UniqueFd still closes the copy.
    copy->release();
    std::vector<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end and on error; only a non-zero errno tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return lastError();
            return names;
        }
        // The result holds only real entries, in readdir's order, and is empty for an empty
        // folder.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
}

namespace {

// Once openat2 answers ENOSYS, every later call in the process goes straight to the fallback.
std::atomic<bool> g_openat2Available{true};

} // namespace

// The fallback walk opens each folder component with O_PATH and O_NOFOLLOW from the previous one,
// so no link is crossed; empty, '.' or '..' components fail with EINVAL. Example: 'a/b/c' opens a,
// then b under it, then c with the caller's flags plus O_NOFOLLOW. Only the last part may be '.'.
std::expected<UniqueFd, SystemError> openBeneathByComponents(int rootFd, const QByteArray& relative, int flags, mode_t mode)
{
    if (relative.isEmpty())
        return opened(::openat(rootFd, ".", flags | O_CLOEXEC, mode));
    const QList<QByteArray> parts = relative.split('/');
    UniqueFd current;
    int base = rootFd;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].isEmpty() || parts[i] == "." || parts[i] == "..")
            return failure(EINVAL);
        auto next = opened(::openat(base, parts[i].constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        // Assigning closes the previous intermediate folder, so only the current one stays open.
        current = std::move(*next);
        base = current.get();
    }
    const QByteArray& last = parts.last();
    if (last.isEmpty() || last == "..")
        return failure(EINVAL);
    return opened(::openat(base, last.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::expected<UniqueFd, SystemError> openBeneath(int rootFd, const QByteArray& relative, int flags, mode_t mode)
{
    // Any '..' component is refused with EINVAL before either route is tried.
    if (relative == ".." || relative.startsWith("../") || relative.endsWith("/..") || relative.contains("/../"))
        return failure(EINVAL);
    const QByteArray path = relative.isEmpty() ? QByteArrayLiteral(".") : relative;
    if (g_openat2Available.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<quint64>(flags | O_CLOEXEC);
        // open_how must carry a zero mode unless a file may be created; otherwise openat2 fails
        // with EINVAL.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        // These flags apply to every step of the lookup, not only the last: any link, /proc magic
        // link, absolute path or step outside rootFd fails.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, rootFd, path.constData(), &how, sizeof how);
        // Every result other than ENOSYS is final, including errors raised by the resolve flags;
        // only ENOSYS falls back.
        if (fd >= 0 || errno != ENOSYS)
            return opened(fd);
        g_openat2Available.store(false, std::memory_order_relaxed);
    }
    if (path == ".")
        return opened(::openat(rootFd, ".", flags | O_CLOEXEC, mode));
    return openBeneathByComponents(rootFd, path, flags, mode);
}

std::expected<struct stat, SystemError> statAt(int folderFd, const QByteArray& name)
{
    struct stat status{};
    // With AT_SYMLINK_NOFOLLOW a link is described itself, so callers can spot it with S_ISLNK.
    if (::fstatat(folderFd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return status;
}

bool existsAt(int folderFd, const QByteArray& name)
{
    // A dangling link counts as existing; any stat failure, not only ENOENT, counts as absent.
    return statAt(folderFd, name).has_value();
}

// Creates each missing component with ownerOnlyFolderMode and returns a descriptor of the deepest
// folder; existing components are reused whatever their mode. Each step is opened with O_NOFOLLOW,
// so a link in the chain fails the call. An empty `relative` gives a new descriptor of the root
// itself.
std::expected<UniqueFd, SystemError> makeFoldersBeneath(int rootFd, const QByteArray& relative)
{
    auto current = opened(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current || relative.isEmpty())
        return current;
    for (const QByteArray& part : relative.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            return failure(EINVAL);
        if (::mkdirat(current->get(), part.constData(), ownerOnlyFolderMode) != 0 && errno != EEXIST)
            return lastError();
        auto next = opened(::openat(current->get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        current = std::move(next);
    }
    return current;
}

namespace {

// Every entry is tried even after a failure, so as much as possible is removed; the first error is
// the one reported.
std::expected<void, SystemError> removeContents(int folderFd)
{
    auto names = listFolder(folderFd);
    if (!names)
        return std::unexpected(names.error());
    std::expected<void, SystemError> result;
    for (const QByteArray& name : *names) {
        auto removed = removeTreeAt(folderFd, name);
        if (!removed && result)
            result = std::move(removed);
    }
    return result;
}

} // namespace

std::expected<void, SystemError> removeTreeAt(int folderFd, const QByteArray& name)
{
    const auto status = statAt(folderFd, name);
    if (!status)
        return std::unexpected(status.error());
    // A link to a folder is not a folder here, so it is unlinked and its target is left alone.
    if (!S_ISDIR(status->st_mode))
        return checked(::unlinkat(folderFd, name.constData(), 0));
    std::expected<void, SystemError> result;
    {
        auto folder = opened(::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder)
            return std::unexpected(folder.error());
        result = removeContents(folder->get());
    }
    // rmdir is attempted even after clearing the contents failed; the contents' error takes
    // precedence.
    if (auto removed = checked(::unlinkat(folderFd, name.constData(), AT_REMOVEDIR)); !removed && result)
        result = std::move(removed);
    return result;
}

std::expected<void, SystemError> exchangeAt(int folderFd, const QByteArray& first, const QByteArray& second)
{
    // Both names must exist; they swap in one step, so each name always points at one of the two
    // items.
    return checked(::renameat2(folderFd, first.constData(), folderFd, second.constData(), RENAME_EXCHANGE));
}

std::expected<void, SystemError> renameNoReplaceAt(int folderFd, const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(folderFd, from.constData(), folderFd, to.constData(), RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL or ENOSYS mean the flag or the call is unsupported; only those fall back to a check
    // then a plain rename.
    if (errno != EINVAL && errno != ENOSYS)
        return lastError();
    // A file system without RENAME_NOREPLACE: the caller's locks keep the name free in between.
    if (existsAt(folderFd, to))
        return failure(EEXIST);
    return checked(::renameat(folderFd, from.constData(), folderFd, to.constData()));
}

bool lockSharedBriefly(int fd)
{
    // Up to 200 non-blocking tries 5 ms apart, about one second in all, before it returns false;
    // any error other than contention or interruption gives up at once.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        ::usleep(5000);
    }
    return false;
}

std::expected<void, SystemError> copyFileData(int fromFd, int toFd)
{
    // copy_file_range is tried first, up to 1 GiB per call, from each descriptor's current offset,
    // and returns 0 at the end of input. When the kernel refuses it for this pair (EXDEV, ENOSYS,
    // EINVAL, EOPNOTSUPP, EPERM), the loop switches for good to 64 KiB reads and writes, which
    // continue from where the offsets stand.
    bool useCopyRange = true;
    for (;;) {
        if (useCopyRange) {
            const ssize_t n = ::copy_file_range(fromFd, nullptr, toFd, nullptr, 1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return {};
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return lastError();
            useCopyRange = false;
        }
        char buffer[1 << 16];
        const ssize_t n = ::read(fromFd, buffer, sizeof buffer);
        if (n == 0)
            return {};
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        const char* cursor = buffer;
        ssize_t left = n;
        // Short writes are resumed until the whole chunk is out; EINTR retries the same remainder.
        while (left > 0) {
            const ssize_t written = ::write(toFd, cursor, static_cast<size_t>(left));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return lastError();
            }
            cursor += written;
            left -= written;
        }
    }
}

// Only regular files are copied. The target is created exclusively, so an existing name fails with
// EEXIST, with the source's permission bits minus set-id and sticky bits and subject to the umask,
// and it receives the source's access and modification times. After any failure once the target
// exists, the partial file is closed and unlinked.
std::expected<void, SystemError> copyOpenFile(int fromFd, int toDirFd, const QByteArray& toName)
{
    struct stat status{};
    if (::fstat(fromFd, &status) != 0)
        return lastError();
    if (!S_ISREG(status.st_mode))
        return failure(EINVAL);
    ::posix_fadvise(fromFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto target = opened(::openat(toDirFd, toName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  status.st_mode & 0777));
    if (!target)
        return std::unexpected(target.error());
    auto copied = copyFileData(fromFd, target->get());
    if (copied) {
        const timespec times[2] = {status.st_atim, status.st_mtim};
        ::futimens(target->get(), times);
        // close is checked because a deferred write error can surface only there.
        if (target->close() != 0)
            copied = lastError();
    }
    if (!copied) {
        *target = UniqueFd();
        ::unlinkat(toDirFd, toName.constData(), 0);
    }
    return copied;
}

namespace {

std::expected<void, SystemError> copyRegularFile(int fromDirFd, const QByteArray& fromName, int toDirFd,
                                                 const QByteArray& toName)
{
    // O_NONBLOCK keeps the open from hanging if the name now holds a FIFO; copyOpenFile then
    // rejects anything that is not a regular file.
    auto source = opened(::openat(fromDirFd, fromName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source)
        return std::unexpected(source.error());
    return copyOpenFile(source->get(), toDirFd, toName);
}

} // namespace

// Decides lexically whether a relative link target, read in a link whose folder is `folder`
// relative to some root, stays at or below that root. The depth is the folder's count of non-empty
// components, each leading '..' climbs one level, and a '..' after any name is refused. Example:
// with folder 'a/b' (depth 2), '../../x' stays within, '../../../x' takes the depth to -1 and
// fails, and 'x/../y' fails. Absolute and empty targets fail.
bool linkStaysWithin(const QByteArray& folder, const QByteArray& target)
{
    if (target.isEmpty() || target.startsWith('/'))
        return false;
    qsizetype depth = 0;
    for (const QByteArray& part : folder.split('/')) {
        if (!part.isEmpty())
            ++depth;
    }
    bool named = false;
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (named || --depth < 0)
                return false;
            continue;
        }
        named = true;
    }
    return true;
}

namespace {

// Example: 'a/b/c' gives 'a/b'; a name without a slash, an item directly in the copied root, gives
// an empty path.
QByteArray parentFolderOf(const QByteArray& relative)
{
    const qsizetype slash = relative.lastIndexOf('/');
    return slash < 0 ? QByteArray() : relative.left(slash);
}

// `relative` is the item's path below the copied item; empty for the copied item itself.
std::expected<void, SystemError> copyItemBelow(int fromDirFd, const QByteArray& fromName, int toDirFd,
                                               const QByteArray& toName, const LinkFilter& keepLink,
                                               const QByteArray& relative)
{
    // Regular files, links and folders are copied; any other kind fails with EINVAL, which also
    // undoes the enclosing folder's copy.
    const auto status = statAt(fromDirFd, fromName);
    if (!status)
        return std::unexpected(status.error());
    if (S_ISREG(status->st_mode))
        return copyRegularFile(fromDirFd, fromName, toDirFd, toName);
    if (S_ISLNK(status->st_mode)) {
        // The buffer is one byte larger than the link's recorded size, and the read length n trims
        // it to the true target. Without keepLink every link is recreated verbatim; links the
        // filter rejects are skipped without an error.
        QByteArray target(static_cast<qsizetype>(status->st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(fromDirFd, fromName.constData(), target.data(), static_cast<size_t>(target.size()));
        if (n < 0)
            return lastError();
        target.truncate(n);
        // A link that is the copied item itself leads outside it whatever it says.
        if (keepLink && (relative.isEmpty() || !keepLink(parentFolderOf(relative), target)))
            return {};
        return checked(::symlinkat(target.constData(), toDirFd, toName.constData()));
    }
    if (!S_ISDIR(status->st_mode))
        return failure(EINVAL);

    auto source = opened(::openat(fromDirFd, fromName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source)
        return std::unexpected(source.error());
    // Listed before the copy is made, so copying a folder into itself ends.
    const auto names = listFolder(source->get());
    if (!names)
        return std::unexpected(names.error());
    // The copy gets ownerOnlyFolderMode, not the source's mode, and an existing name fails with
    // EEXIST.
    if (::mkdirat(toDirFd, toName.constData(), ownerOnlyFolderMode) != 0)
        return lastError();
    std::expected<void, SystemError> result;
    if (auto target = opened(::openat(toDirFd, toName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        !target) {
        result = std::unexpected(target.error());
    } else {
        // Children keep their names, and the first failure stops the loop.
        for (const QByteArray& name : *names) {
            result = copyItemBelow(source->get(), name, target->get(), name, keepLink,
                                   relative.isEmpty() ? name : relative + '/' + name);
            if (!result)
                break;
        }
        if (result) {
            // Times are set after the children, because adding entries changes the folder's
            // modification time.
            const timespec times[2] = {status->st_atim, status->st_mtim};
            ::futimens(target->get(), times);
        }
    }
    // A failed folder copy removes what it made, so nothing partial is left at toName.
    if (!result)
        removeTreeAt(toDirFd, toName);
    return result;
}

} // namespace

std::expected<void, SystemError> copyItemAt(int fromDirFd, const QByteArray& fromName, int toDirFd,
                                            const QByteArray& toName, const LinkFilter& keepLink)
{
    // An empty relative path marks the copied item itself.
    return copyItemBelow(fromDirFd, fromName, toDirFd, toName, keepLink, QByteArray());
}

// Reads from the current offset to the end of input, or at most `limit` bytes when limit >= 0; a
// negative limit means no cap. For a regular file, space for its size, or for the limit when that
// is smaller, is reserved up front. Example: with limit 100000 it reads 65536 bytes, then 34464,
// then returns without another read; with limit 0 it returns empty at once.
std::expected<QByteArray, SystemError> readAllFd(int fd, qint64 limit)
{
    QByteArray data;
    struct stat status{};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const qint64 expected = limit >= 0 ? std::min<qint64>(limit, status.st_size) : status.st_size;
        data.reserve(static_cast<qsizetype>(expected));
    }
    char buffer[1 << 16];
    for (;;) {
        qint64 want = sizeof buffer;
        if (limit >= 0)
            want = std::min<qint64>(want, limit - data.size());
        if (want <= 0)
            return data;
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(want));
        if (n == 0)
            return data;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        data.append(buffer, n);
    }
}

QDateTime modificationTime(const struct stat& status)
{
    // Seconds and nanoseconds become whole milliseconds, dropping the rest: 12 s plus 345678901 ns
    // gives 12345 ms.
    const qint64 ms = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QByteArray lastComponent(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    // The whole path when it has no slash, and empty when it ends in one.
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace pindrel
