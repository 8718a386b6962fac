/*
 * Works out where the program keeps its data and gets that folder ready. supportFolderBytes builds
 * the raw path from the environment. defaultSupportFolder turns it into text and refuses it when
 * the bytes do not survive a decode and re-encode unchanged. resolveSupportFolder takes the
 * caller's override or that default, creates the folder and restricts it to its owner.
 */
#include "platform/SupportFolder.h"

#include "platform/FileTree.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace pindrel {

namespace {

// The path's bytes as the environment gives them. The XDG rules ignore a relative XDG_DATA_HOME.
QByteArray supportFolderBytes()
{
    QByteArray base = qgetenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME falls through to HOME, so with HOME=/home/u the
    // result is "/home/u/.local/share/Pindrel".
    if (!base.startsWith('/')) {
        QByteArray home = qgetenv("HOME");
        if (home.isEmpty())
            home = QFile::encodeName(QDir::homePath());
        base = home + "/.local/share";
    }
    return base + "/Pindrel";
}

} // namespace

std::expected<QString, SystemError> defaultSupportFolder()
{
    const QByteArray bytes = supportFolderBytes();
    const QString text = QFile::decodeName(bytes);
    // Bad bytes decode to U+FFFD and encode back as different bytes, so any mismatch means the
    // text would name another folder.
    if (QFile::encodeName(text) != bytes)
        return std::unexpected(SystemError::withText(
            QStringLiteral("The data folder \"%1\" has a name that is not valid UTF-8, so Pindrel cannot keep its data "
                           "there. Rename the folder, or set XDG_DATA_HOME to a folder whose path is valid UTF-8.")
                .arg(QDir::cleanPath(text))));
    return QDir::cleanPath(text);
}

QString defaultSupportFolderPath()
{
    return QDir::cleanPath(QFile::decodeName(supportFolderBytes()));
}

std::expected<QString, SystemError> resolveSupportFolder(const std::optional<QString>& override)
{
    QString folder;
    if (override) {
        // A relative override is made absolute against the current directory before it is cleaned.
        folder = QDir::cleanPath(QDir(*override).absolutePath());
    } else {
        auto path = defaultSupportFolder();
        if (!path)
            return path;
        folder = *path;
    }
    if (auto created = createFolder(folder); !created)
        return std::unexpected(created.error());
    // Runs on every resolve, so an existing folder, the override's included, is narrowed to
    // owner-only too.
    if (::chmod(QFile::encodeName(folder).constData(), ownerOnlyFolderMode) != 0)
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("restrict the permissions of"), folder));
    return folder;
}

} // namespace pindrel
