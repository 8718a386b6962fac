/*
 * Stores each keychain item as one file named by a SHA-256 digest of its kind, service and
 * account, read and removed with POSIX calls and written through an atomic replace with mode 0600.
 * The folder is made owner-only on demand before each write. Reads and removals treat a missing
 * file as an absent item, not an error.
 */
#include "companion/FileKeychain.h"

#include "platform/AtomicFile.h"
#include "platform/FileTree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

// Creates `folder` owner-only (its parents as the umask says) unless it exists.
bool ensureOwnerOnlyFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // mkdir creates only the last component with 0700; on ENOENT the parents are made with the
    // default mode and the folder is retried.
    if (::mkdir(path.constData(), 0700) == 0)
        return true;
    if (errno == ENOENT) {
        if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
            return false;
        if (::mkdir(path.constData(), 0700) == 0)
            return true;
    }
    struct stat status {};
    // Any other failure, or EEXIST for something that is not a directory, is reported; an existing
    // folder is accepted with whatever mode it already has.
    return errno == EEXIST && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QByteArray kindName(KeychainItemID::Kind kind)
{
    return kind == KeychainItemID::Kind::privateKey ? "key" : "password";
}

} // namespace

FileKeychain::FileKeychain(QString folder)
    : m_folder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
{
}

QString FileKeychain::storageID() const
{
    return QStringLiteral("file:") + m_folder;
}

QString FileKeychain::itemPath(const KeychainItemID& item) const
{
    // A digest keeps any service or account text out of the file system's syntax.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(kindName(item.kind));
    // A NUL separator keeps the fields apart, so service "ab" with account "c" does not hash like
    // service "a" with account "bc".
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(item.service.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(item.account.toUtf8());
    return m_folder + u'/' + QString::fromLatin1(kindName(item.kind) + '-' + hash.result().toHex());
}

std::expected<std::optional<QByteArray>, KeychainError> FileKeychain::read(const KeychainItemID& item)
{
    const QByteArray path = QFile::encodeName(itemPath(item));
    // O_NOFOLLOW makes open fail on a symbolic link at the item's path; that failure is not
    // ENOENT, so it is reported as an I/O failure.
    const UniqueFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::optional<QByteArray>();
        return std::unexpected(KeychainError{KeychainStatus::ioFailure});
    }
    auto data = readAllFd(fd.get());
    if (!data)
        return std::unexpected(KeychainError{KeychainStatus::ioFailure});
    return std::optional<QByteArray>(std::move(*data));
}

std::expected<void, KeychainError> FileKeychain::write(const KeychainItemID& item, const QByteArray& data)
{
    if (!ensureOwnerOnlyFolder(m_folder))
        return std::unexpected(KeychainError{KeychainStatus::ioFailure});
    if (!writeFileAtomically(itemPath(item), data, 0600))
        return std::unexpected(KeychainError{KeychainStatus::ioFailure});
    return {};
}

std::expected<void, KeychainError> FileKeychain::remove(const KeychainItemID& item)
{
    const QByteArray path = QFile::encodeName(itemPath(item));
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        return std::unexpected(KeychainError{KeychainStatus::ioFailure});
    return {};
}

} // namespace pindrel
