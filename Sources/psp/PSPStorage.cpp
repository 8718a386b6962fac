#include "psp/PSPStorage.h"

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pindrel::PSPStorage {

namespace {

// Magic numbers of the volumes without Unix permission bits (linux/magic.h and the drivers).
constexpr unsigned long msdosMagic = 0x4d44;      // msdos and vfat
constexpr unsigned long exfatMagic = 0x2011BAB0;  // exfat
constexpr unsigned long ntfsMagic = 0x5346544e;   // ntfs and ntfs3

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// Flushes a folder's entries to the device; its failure is the caller's to report.
int syncFolder(const QByteArray& folder)
{
    const UniqueFd fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    return ::fsync(fd.get());
}

} // namespace

bool keepsPermissionBits(unsigned long fileSystemType)
{
    return fileSystemType != msdosMagic && fileSystemType != exfatMagic && fileSystemType != ntfsMagic;
}

bool keepsPermissionBits(const QString& path)
{
    // The entry itself may not exist yet: ask the nearest folder that does.
    QString probe = QFileInfo(path).absoluteFilePath();
    for (;;) {
        struct statfs info{};
        if (::statfs(encoded(probe).constData(), &info) == 0)
            return keepsPermissionBits(static_cast<unsigned long>(info.f_type));
        if (errno != ENOENT || probe == QLatin1String("/"))
            return true;
        probe = QFileInfo(probe).absolutePath();
    }
}

std::expected<void, SystemError> writeFile(const QString& path, const QByteArray& data, mode_t mode)
{
    const QString folder = QFileInfo(path).absolutePath();
    // Only modes no wider than owner read and write are given at creation; wider ones need a change
    // of mode afterwards, which such volumes refuse.
    const mode_t used = keepsPermissionBits(folder) ? mode : (mode & 0600);
    auto written = writeFileAtomically(path, data, used);
    if (!written)
        return std::unexpected(written.error().describedAs(QStringLiteral("write"), path));
    return {};
}

void restrictMode(const QString& path, mode_t mode)
{
    if (keepsPermissionBits(path))
        ::chmod(encoded(path).constData(), mode);
}

std::expected<void, SystemError> createFolders(const QString& folder, mode_t mode)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The folders to make, nearest the root first.
    QStringList missing;
    QString probe = absolute;
    for (;;) {
        struct stat info{};
        if (::stat(encoded(probe).constData(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return std::unexpected(SystemError::fromErrno(ENOTDIR, QStringLiteral("create the folder"), probe));
            break;
        }
        if (errno != ENOENT)
            return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("create the folder"), probe));
        missing.prepend(probe);
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent == probe)
            break;
        probe = parent;
    }
    for (const QString& path : std::as_const(missing)) {
        // The volume's own mode where it keeps no bits: mkdir() never changes a mode afterwards, so
        // the mode given is harmless there.
        if (::mkdir(encoded(path).constData(), mode) != 0 && errno != EEXIST)
            return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("create the folder"), path));
        if (syncFolder(encoded(QFileInfo(path).absolutePath())) != 0)
            return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("write"), QFileInfo(path).absolutePath()));
    }
    return {};
}

EntryKind entryKind(const QString& path)
{
    struct stat info{};
    if (::lstat(encoded(path).constData(), &info) != 0)
        return EntryKind::missing;
    if (S_ISLNK(info.st_mode))
        return EntryKind::link;
    if (S_ISDIR(info.st_mode))
        return EntryKind::folder;
    if (S_ISREG(info.st_mode))
        return EntryKind::file;
    return EntryKind::other;
}

bool exists(const QString& path)
{
    struct stat info{};
    return ::stat(encoded(path).constData(), &info) == 0;
}

std::expected<QByteArray, SystemError> readRegularFile(const QString& path, std::optional<qsizetype> limit, Links links)
{
    const auto failed = [&](int code) { return std::unexpected(SystemError::fromErrno(code, QStringLiteral("read"), path)); };
    const int noFollow = links == Links::refused ? O_NOFOLLOW : 0;
    const UniqueFd fd(::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
    if (!fd.valid())
        return failed(errno);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0)
        return failed(errno);
    if (S_ISDIR(info.st_mode))
        return failed(EISDIR);
    if (!S_ISREG(info.st_mode))
        return failed(EINVAL);
    const qsizetype cap = limit ? *limit + 1 : std::numeric_limits<qsizetype>::max();
    QByteArray bytes;
    bytes.reserve(qsizetype(std::min<qint64>(info.st_size, cap)));
    char buffer[65536];
    while (bytes.size() < cap) {
        const ssize_t n = ::read(fd.get(), buffer, size_t(std::min<qsizetype>(sizeof buffer, cap - bytes.size())));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno);
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

} // namespace pindrel::PSPStorage
