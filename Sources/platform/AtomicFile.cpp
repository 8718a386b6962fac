#include "platform/AtomicFile.h"

#include "platform/UniqueFd.h"

#include <QFileInfo>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

SystemError stepFailed(const char* step, int error)
{
    return SystemError::fromErrno(error, QString::fromLatin1(step));
}

QByteArray randomSuffix()
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& b : bytes)
            b = static_cast<unsigned char>(::random());
    }
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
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

    QByteArray temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = folder + "/." + name + ".tmp-" + randomSuffix();
        fd.reset(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0600));
        if (!fd.valid() && errno != EEXIST)
            return std::unexpected(stepFailed("create", errno));
    }
    if (!fd.valid())
        return std::unexpected(stepFailed("create", EEXIST));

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
    const UniqueFd folderFd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid())
        ::fsync(folderFd.get());
    return {};
}

} // namespace pindrel
