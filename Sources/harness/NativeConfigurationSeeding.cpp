#include "harness/NativeConfigurationSeeding.h"

#include "platform/AtomicFile.h"
#include "platform/FileTree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

std::mutex& configurationLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

using Digests = QMap<QString, QString>;

std::expected<QByteArray, SystemError> readWholeFile(const QString& path)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("read"), path));
    auto data = readAllFd(fd.get());
    if (!data)
        return std::unexpected(SystemError::fromErrno(data.error(), QStringLiteral("read"), path));
    return *data;
}

bool exists(const QString& path) // follows links: a dangling link does not exist
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isLink(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The item's own modification time (a link's, not its target's); the distant past when unreadable.
timespec modificationTime(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return timespec{std::numeric_limits<time_t>::min(), 0};
    return info.st_mtim;
}

bool isLater(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Digests readDigests(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return {};
    Digests digests;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return {};
        digests.insert(it.key(), it.value().toString());
    }
    return digests;
}

std::expected<void, SystemError> removeItem(const QString& path)
{
    struct stat info;
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!QDir(path).removeRecursively())
            return std::unexpected(SystemError::fromErrno(EACCES, QStringLiteral("remove"), path));
        return {};
    }
    if (::unlink(encoded.constData()) != 0)
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("remove"), path));
    return {};
}

} // namespace

std::expected<void, HarnessProcessError> seedNativeConfiguration(const QString& sourceFolder,
                                                                 const QString& destinationFolder,
                                                                 const QStringList& names)
{
    const std::lock_guard guard(configurationLock());

    if (auto made = createFolder(destinationFolder); !made)
        return std::unexpected(made.error());

    const QString digestsPath = destinationFolder + QLatin1Char('/') + QLatin1String(seededDigestsFileName);
    Digests digests = readDigests(digestsPath);

    for (const QString& name : names) {
        const QString source = sourceFolder + QLatin1Char('/') + name;
        const QString destination = destinationFolder + QLatin1Char('/') + name;

        if (!exists(source)) {
            if (digests.remove(name) > 0 && exists(destination)) {
                if (auto removed = removeItem(destination); !removed)
                    return std::unexpected(removed.error());
            }
            continue;
        }

        auto bytes = readWholeFile(source);
        if (!bytes)
            return std::unexpected(bytes.error());
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());

        const bool destinationIsLink = isLink(destination);
        const bool destinationExists = exists(destination);
        const auto recorded = digests.constFind(name);
        const bool changed = recorded != digests.constEnd()
            ? *recorded != digest
            : isLater(modificationTime(source), modificationTime(destination));

        if (!destinationExists || destinationIsLink || changed) {
            // Created owner-only and renamed into place, so a credential copy is never readable by
            // others; the rename replaces a link itself, never its target.
            if (auto written = writeFileAtomically(destination, *bytes, 0600); !written) {
                if (written.error().text.startsWith(QLatin1String("rename:")))
                    return std::unexpected(
                        HarnessRunnerError::launchFailed(QStringLiteral("Could not update native configuration.")));
                return std::unexpected(SystemError{
                    written.error().code, QStringLiteral("Could not write \"%1\": %2").arg(destination, written.error().text)});
            }
        }
        digests.insert(name, digest);
    }

    QJsonObject object;
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (auto written = writeFileAtomically(digestsPath, json, 0600); !written)
        return std::unexpected(
            SystemError{written.error().code,
                        QStringLiteral("Could not write \"%1\": %2").arg(digestsPath, written.error().text)});
    return {};
}

} // namespace pindrel
