#include "platform/SupportFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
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

std::expected<QString, QString> resolveSupportFolder(const std::optional<QString>& override)
{
    const QString folder = override ? QDir(*override).absolutePath() : defaultSupportFolderPath();
    if (!QDir().mkpath(folder))
        return std::unexpected(QStringLiteral("Cannot create the support folder %1").arg(folder));
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return std::unexpected(QStringLiteral("Cannot restrict the support folder %1: %2")
                                   .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    return folder;
}

} // namespace pindrel
