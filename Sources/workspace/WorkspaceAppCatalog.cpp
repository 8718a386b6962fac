/*
 * Reads the apps folder through descriptors opened beneath it, turns each subfolder into a
 * descriptor with its runnable entry and newest change time, then sorts them. The recursive walk
 * behind that time opens each step with O_NOFOLLOW, so links are never entered.
 */
#include "workspace/WorkspaceAppCatalog.h"

#include "platform/FileTree.h"

#include <QCollator>
#include <QFile>
#include <QLocale>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

void accumulateLatest(int folderFd, QDateTime& latest)
{
    const auto names = listFolder(folderFd);
    if (!names)
        return;
    for (const QByteArray& name : *names) {
        // Skipped by name, whether it is a file or a folder.
        if (name.startsWith('.') || name == "node_modules")
            continue;
        const auto status = statAt(folderFd, name);
        if (!status || S_ISLNK(status->st_mode))
            continue;
        // A folder's own time counts even when it cannot be opened to look below it.
        latest = std::max(latest, modificationTime(*status));
        if (S_ISDIR(status->st_mode)) {
            const UniqueFd child(::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.valid())
                accumulateLatest(child.get(), latest);
        }
    }
}

QDateTime latestModificationAt(int folderFd)
{
    struct stat status{};
    // Starts from the folder's own time, or the distant past when it cannot be read, so an empty
    // folder still gets a date.
    QDateTime latest = ::fstat(folderFd, &status) == 0 ? modificationTime(status) : WorkspaceAppCatalog::distantPast();
    accumulateLatest(folderFd, latest);
    return latest;
}

// A regular file (not a link) that can be opened for reading.
bool isReadableFile(int folderFd, const QByteArray& name)
{
    // O_NONBLOCK keeps the open from waiting on a named pipe and O_NOFOLLOW makes a link fail to
    // open; fstat then rejects anything that is not a regular file.
    const UniqueFd fd(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    return fd.valid() && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

QDateTime WorkspaceAppCatalog::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

QDateTime WorkspaceAppCatalog::latestModification(const QString& folder)
{
    const UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() ? latestModificationAt(fd.get()) : distantPast();
}

std::vector<WorkspaceAppDescriptor> WorkspaceAppCatalog::scan(const QString& appsRoot)
{
    std::vector<WorkspaceAppDescriptor> apps;
    const QString root = standardizedPath(appsRoot);
    // The root itself may be reached through a link; only the items below it are opened without
    // following links.
    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return apps;
    const auto names = listFolder(rootFd.get());
    if (!names)
        return apps;
    for (const QByteArray& name : *names) {
        if (name.startsWith('.'))
            continue;
        const auto status = statAt(rootFd.get(), name);
        if (!status || !S_ISDIR(status->st_mode))
            continue;
        const UniqueFd appFd(::openat(rootFd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const QString id = QFile::decodeName(name);
        const QString folder = root + QLatin1Char('/') + id;
        // Starts with the folder's own time and no index; if the folder cannot be opened the app
        // is still listed this way, not runnable.
        WorkspaceAppDescriptor app{id, folder, std::nullopt, modificationTime(*status)};
        if (appFd.valid()) {
            if (isReadableFile(appFd.get(), "index.html"))
                app.indexPath = folder + QStringLiteral("/index.html");
            app.modifiedAt = latestModificationAt(appFd.get());
        }
        apps.push_back(std::move(app));
    }

    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const QDateTime past = distantPast();
    // Newer first; equal times fall back to a case-insensitive locale comparison of ids, and
    // stable_sort keeps the listing order when both match, so "beta" and "Alpha" changed together
    // list "Alpha" first.
    std::stable_sort(apps.begin(), apps.end(), [&](const WorkspaceAppDescriptor& a, const WorkspaceAppDescriptor& b) {
        const QDateTime da = a.modifiedAt.value_or(past);
        const QDateTime db = b.modifiedAt.value_or(past);
        if (da == db)
            return collator.compare(a.id, b.id) < 0;
        return da > db;
    });
    return apps;
}

} // namespace pindrel
