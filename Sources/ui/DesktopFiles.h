#pragma once

#include <QDBusConnection>
#include <QString>

namespace pindrel::DesktopFiles {

// Shows a file or folder selected in the desktop's file manager: the freedesktop FileManager1
// "ShowItems" call on the session bus. When no file manager answers it (no bus, no such service, an
// error), the folder holding the item is opened with the desktop's default application instead.
// Returns at once; the fallback, when needed, follows on the calling thread's event loop.
void revealInFileManager(const QString& path, const QDBusConnection& bus = QDBusConnection::sessionBus());

// Whether a file may be opened with the desktop's default application: not an executable file nor a
// desktop launcher (a ".desktop" name or a desktop-entry content), looking through symbolic links.
// Such files can be written by a harness or a remote client, and opening them would run them.
bool mayOpenWithDefaultApplication(const QString& path);

// Opens a file with the desktop's default application when that is safe, and reveals it in the file
// manager otherwise. Returns true when it was opened, false when it was revealed instead.
bool openWithDefaultApplication(const QString& path, const QDBusConnection& bus = QDBusConnection::sessionBus());

} // namespace pindrel::DesktopFiles
