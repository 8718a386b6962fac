/*
 * Opens local files with the desktop's default application and shows them in the file manager.
 * Showing a file uses the freedesktop FileManager1 "ShowItems" call, sent without waiting for the
 * reply. If there is no bus connection, or the reply is an error or times out, the folder holding
 * the file is opened instead. Before a file is opened, it and the target of any symbolic link are
 * checked for launcher or executable traits. A file that fails the check is shown in the file
 * manager instead.
 */
#include "ui/DesktopFiles.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace pindrel::DesktopFiles {

namespace {

// How long the file manager may take to answer before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

void openContainingFolder(const QString& path)
{
    // absolutePath() of a file is its parent directory, so this opens the folder around the item,
    // not the item itself.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QDir::cleanPath(path)).absolutePath()));
}

bool isLauncher(const QFileInfo& file)
{
    // The cheap checks run first: the name suffix, then the executable permission, and only then a
    // MIME database lookup.
    if (file.suffix().compare(QLatin1String("desktop"), Qt::CaseInsensitive) == 0)
        return true;
    if (file.isFile() && file.isExecutable())
        return true;
    const QMimeDatabase types;
    const QMimeType type = types.mimeTypeForFile(file);
    // The default lookup looks at both the name and the content, so a desktop entry with another
    // suffix is still caught.
    return type.inherits(QStringLiteral("application/x-desktop"));
}

} // namespace

void revealInFileManager(const QString& path, const QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the startup id is sent empty.
    call << QStringList{QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded)} << QString();
    // The watcher has no parent. It deletes itself once the call finishes, whether with a reply,
    // an error or the timeout.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
    // path is captured by value because this function returns before the reply arrives.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher* finished) {
        if (finished->isError())
            openContainingFolder(path);
        finished->deleteLater();
    });
}

bool mayOpenWithDefaultApplication(const QString& path)
{
    const QFileInfo file(path);
    if (isLauncher(file))
        return false;
    // A link is judged by what it leads to as well.
    if (file.isSymLink()) {
        const QString target = file.canonicalFilePath();
        // An empty canonical path means the link leads nowhere; opening is refused in that case
        // too.
        if (target.isEmpty() || isLauncher(QFileInfo(target)))
            return false;
    }
    return true;
}

bool openWithDefaultApplication(const QString& path, const QDBusConnection& bus)
{
    if (!mayOpenWithDefaultApplication(path)) {
        revealInFileManager(path, bus);
        return false;
    }
    // The result of openUrl is not checked; true only means the file passed the check.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    return true;
}

} // namespace pindrel::DesktopFiles
