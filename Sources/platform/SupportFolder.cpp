#include "platform/SupportFolder.h"

#include "platform/FileTree.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace pindrel {

QString defaultSupportFolderPath()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Pindrel"));
}

std::expected<QString, SystemError> resolveSupportFolder(const std::optional<QString>& override)
{
    const QString folder = override ? QDir(*override).absolutePath() : defaultSupportFolderPath();
    if (auto created = createFolder(folder); !created)
        return std::unexpected(created.error());
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("restrict the permissions of"), folder));
    return folder;
}

} // namespace pindrel
