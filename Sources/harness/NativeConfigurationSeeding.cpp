/*
 * Keeps isolated harness homes supplied with copies of the user's configuration files.
 * openHarnessFolder creates the home beneath the harness folder and opens it without following
 * links. seedNativeConfiguration then works under the process-wide configurationLock. It compares
 * each named source's SHA-256 with the digests file kept in that home. It rewrites copies that are
 * missing, are links or have changed, and removes copies whose source is gone. It rewrites the
 * digests file last. Every write goes through the home's open descriptor, so a folder swapped for
 * a link partway through is not followed.
 */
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

// The function-local static is initialised once, and that initialisation is thread-safe, so every
// caller locks the same mutex.
std::mutex& configurationLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

using Digests = QMap<QString, QString>;

std::expected<QByteArray, SystemError> readWholeFile(const QString& path)
{
    // UniqueFd closes the descriptor on every return path, and O_CLOEXEC keeps it out of spawned
    // children.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("read"), path));
    auto data = readAllFd(fd.get());
    if (!data)
        return std::unexpected(data.error().describedAs(QStringLiteral("read"), path));
    return *data;
}

bool exists(const QString& path) // follows links: a dangling link does not exist
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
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
    // Seconds decide first and nanoseconds only break a tie: {6,0} is later than {5,900000000}.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Digests readDigests(int folderFd)
{
    // The file is opened relative to the home's descriptor. A file that is missing or unreadable,
    // is not a JSON object, or holds any non-string value yields an empty map, so every name falls
    // back to the modification-time test.
    const auto fd = openBeneath(folderFd, seededDigestsFileName, O_RDONLY);
    if (!fd)
        return {};
    auto data = readAllFd(fd->get());
    if (!data)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*data);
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

// A path naming `name` inside the open folder itself: the folder is pinned by its descriptor, so no
// link swapped in on the way to it since it was opened is followed.
QString pathIn(int folderFd, const QString& name)
{
    // For descriptor 7 and "auth.json" this gives "/proc/self/fd/7/auth.json".
    return QStringLiteral("/proc/self/fd/%1/").arg(folderFd) + name;
}

} // namespace

std::expected<UniqueFd, SystemError> openHarnessFolder(const QString& harnessFolder, const QString& relative)
{
    const QString path = harnessFolder + QLatin1Char('/') + relative;
    // The harness folder must exist before it can be opened as the base for the folders below it.
    if (auto made = createFolder(harnessFolder); !made)
        return std::unexpected(made.error());
    const UniqueFd base(::open(QFile::encodeName(harnessFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid())
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("open"), harnessFolder));
    auto folder = makeFoldersBeneath(base.get(), QFile::encodeName(relative));
    if (!folder) {
        // A link where a folder should be is refused by the no-follow open, as "not a directory".
        if (folder.error().code == ELOOP || folder.error().code == ENOTDIR)
            return std::unexpected(SystemError{
                ELOOP, QStringLiteral("Could not create the folder \"%1\": a symbolic link is in its place or on the way to it")
                           .arg(path)});
        return std::unexpected(folder.error().describedAs(QStringLiteral("create the folder"), path));
    }
    return std::move(*folder);
}

std::expected<void, HarnessProcessError> seedNativeConfiguration(const QString& sourceFolder,
                                                                 const QString& harnessFolder,
                                                                 const QString& home, const QStringList& names)
{
    // The lock is held through the final digests write, so two seedings of the same home cannot
    // interleave their read, compare and write steps.
    const std::lock_guard guard(configurationLock());

    const QString destinationFolder = harnessFolder + QLatin1Char('/') + home;
    auto folder = openHarnessFolder(harnessFolder, home);
    if (!folder)
        return std::unexpected(folder.error());
    const int folderFd = folder->get();

    // The digests are read once, updated in memory, and written only at the end; an early return
    // leaves the file as it was.
    Digests digests = readDigests(folderFd);

    for (const QString& name : names) {
        const QString source = sourceFolder + QLatin1Char('/') + name;
        const QString destination = destinationFolder + QLatin1Char('/') + name;
        const QByteArray encodedName = QFile::encodeName(name);
        const auto copy = statAt(folderFd, encodedName);

        // exists() follows links, so a source that is a dangling link counts as gone. A copy is
        // deleted only when its name had a recorded digest, so a copy that was never recorded is
        // left in place. The name is dropped from the map either way.
        if (!exists(source)) {
            if (digests.remove(name) > 0 && copy) {
                if (auto removed = removeTreeAt(folderFd, encodedName); !removed)
                    return std::unexpected(removed.error().describedAs(QStringLiteral("remove"), destination));
            }
            continue;
        }

        // A source that exists but cannot be read stops the whole seeding.
        auto bytes = readWholeFile(source);
        if (!bytes)
            return std::unexpected(bytes.error());
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());

        const bool copyIsLink = copy && S_ISLNK(copy->st_mode);
        const auto recorded = digests.constFind(name);
        // With a recorded digest, a change means the digests differ. Without one, the copy counts
        // as changed when it is missing or the source is newer; a source at {100,0} against a copy
        // at {99,5} counts as changed.
        const bool changed = recorded != digests.constEnd()
            ? *recorded != digest
            : (!copy || isLater(modificationTime(source), copy->st_mtim));

        // A copy that is a link is always rewritten, even with a matching digest, so that a real
        // file takes its place.
        if (!copy || copyIsLink || changed) {
            // Created owner-only and renamed into place, so a credential copy is never readable by
            // others; the rename replaces a link itself, never its target.
            if (auto written = writeFileAtomically(pathIn(folderFd, name), *bytes, 0600); !written) {
                // A failed rename is reported as a generic launch failure; any other write error
                // keeps its code and names the destination.
                if (written.error().text.startsWith(QLatin1String("rename:")))
                    return std::unexpected(
                        HarnessRunnerError::launchFailed(QStringLiteral("Could not update native configuration.")));
                return std::unexpected(SystemError{
                    written.error().code, QStringLiteral("Could not write \"%1\": %2").arg(destination, written.error().text)});
            }
        }
        // The digest is recorded even when no write happened, so the next run compares digests
        // rather than times.
        digests.insert(name, digest);
    }

    // The map still holds entries for names read from the old file but absent from `names`, so
    // those entries carry over into the new file.
    QJsonObject object;
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QString digestsName = QLatin1String(seededDigestsFileName);
    // Copies written above stay in place if this write fails.
    if (auto written = writeFileAtomically(pathIn(folderFd, digestsName), json, 0600); !written)
        return std::unexpected(SystemError{written.error().code,
                                           QStringLiteral("Could not write \"%1\": %2")
                                               .arg(destinationFolder + QLatin1Char('/') + digestsName, written.error().text)});
    return {};
}

} // namespace pindrel
