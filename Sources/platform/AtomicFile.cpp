#include "platform/AtomicFile.h"

#include "platform/FileTree.h"
#include "platform/UniqueFd.h"

#include <QFileInfo>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

constexpr char temporaryMark[] = ".tmp-";
constexpr qsizetype temporaryMarkLength = sizeof temporaryMark - 1;
constexpr qsizetype suffixDigits = 16;

SystemError stepFailed(const char* step, int error)
{
    return SystemError::fromErrno(error, QString::fromLatin1(step));
}

QByteArray randomSuffix()
{
    unsigned char bytes[suffixDigits / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& b : bytes)
            b = static_cast<unsigned char>(::random());
    }
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
}

// "." + a name + ".tmp-" + 16 lower-case hexadecimal digits: the temporaries this writer makes.
bool isTemporaryName(const QByteArray& name)
{
    const qsizetype tail = temporaryMarkLength + suffixDigits;
    if (name.size() < 2 + tail || name[0] != '.')
        return false;
    const qsizetype mark = name.size() - tail;
    if (std::memcmp(name.constData() + mark, temporaryMark, temporaryMarkLength) != 0)
        return false;
    for (qsizetype i = mark + temporaryMarkLength; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Removes the temporaries that killed writers left in the folder. The folder's own lock, taken
// exclusively here and shared by each writer while it creates and locks its temporary, closes the
// moment between a temporary's creation and its lock. When another writer holds the folder, the
// sweep is left to the next write.
void sweepStaleTemporaries(int folderFd)
{
    if (::flock(folderFd, LOCK_EX | LOCK_NB) != 0)
        return;
    if (const auto names = listFolder(folderFd)) {
        for (const QByteArray& name : *names) {
            if (!isTemporaryName(name))
                continue;
            const auto status = statAt(folderFd, name);
            if (!status || !S_ISREG(status->st_mode) || status->st_uid != ::geteuid())
                continue;
            const UniqueFd file(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened{};
            // A temporary whose writer is still at work is locked by it.
            if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &opened) != 0
                || opened.st_ino != status->st_ino || opened.st_dev != status->st_dev)
                continue;
            ::unlinkat(folderFd, name.constData(), 0);
        }
    }
    ::flock(folderFd, LOCK_UN);
}

} // namespace

std::expected<void, SystemError> writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return std::unexpected(SystemError::withText(QStringLiteral("no file name in %1").arg(path)));

    // A folder that cannot be opened for reading (write and search rights only) is still written
    // into, without the sweep.
    const UniqueFd folderFd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid()) {
        sweepStaleTemporaries(folderFd.get());
        lockSharedBriefly(folderFd.get());
    }

    QByteArray temporary;
    UniqueFd fd;
    int createError = EEXIST;
    for (int attempt = 0; attempt < 16 && !fd.valid() && createError == EEXIST; ++attempt) {
        temporary = folder + "/." + name + temporaryMark + randomSuffix();
        fd.reset(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0600));
        if (!fd.valid())
            createError = errno;
    }
    // Locked before the folder is let go, so no sweep ever sees it unlocked while this write runs.
    // A second descriptor keeps the lock through the close of the first, until the rename is done.
    UniqueFd lock;
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        lock.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (folderFd.valid())
        ::flock(folderFd.get(), LOCK_UN);
    if (!fd.valid())
        return std::unexpected(stepFailed("create", createError));

    auto fail = [&](const char* step) -> std::expected<void, SystemError> {
        const int error = errno;
        fd.reset();
        ::unlink(temporary.constData());
        return std::unexpected(stepFailed(step, error));
    };

    // Created owner-only; widened to the final mode only when that is what was asked.
    if ((mode & 07777) != (mode & 0600) && ::fchmod(fd.get(), mode & 07777) != 0)
        return fail("chmod");

    const char* cursor = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), cursor, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        cursor += n;
        left -= n;
    }
    if (::fsync(fd.get()) != 0)
        return fail("fsync");
    if (fd.close() != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return std::unexpected(stepFailed("close", error));
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return std::unexpected(stepFailed("rename", error));
    }
    lock.reset();
    if (folderFd.valid())
        ::fsync(folderFd.get());
    return {};
}

} // namespace pindrel
