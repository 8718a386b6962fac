#include "platform/AtomicFile.h"

#include <QFileInfo>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

QString errnoText(const char* step, int error)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(step), QString::fromLocal8Bit(std::strerror(error)));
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

std::expected<void, QString> writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return std::unexpected(QStringLiteral("no file name in %1").arg(path));

    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder + "/." + name + ".tmp-" + randomSuffix();
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0600);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(errnoText("create", errno));
    }
    if (fd < 0)
        return std::unexpected(errnoText("create", EEXIST));

    auto fail = [&](const char* step) -> std::expected<void, QString> {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        return std::unexpected(errnoText(step, error));
    };

    // Created owner-only; widened to the final mode only when that is what was asked.
    if ((mode & 07777) != (mode & 0600) && ::fchmod(fd, mode & 07777) != 0)
        return fail("chmod");

    const char* cursor = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, cursor, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        cursor += n;
        left -= n;
    }
    if (::fsync(fd) != 0)
        return fail("fsync");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return std::unexpected(errnoText("close", error));
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return std::unexpected(errnoText("rename", error));
    }
    const int dirfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

} // namespace pindrel
