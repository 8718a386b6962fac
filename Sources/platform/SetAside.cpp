#include "platform/SetAside.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace pindrel {

std::expected<QString, SystemError> setUnreadableFileAside(const QString& path, WallClock::TimePoint now)
{
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const QString stamp = QDateTime::fromMSecsSinceEpoch(sinceEpoch.count(), QTimeZone::utc())
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = path + QStringLiteral(".unreadable-") + stamp;
    const QByteArray source = QFile::encodeName(path);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QString aside = attempt == 1 ? base : base + QLatin1Char('-') + QString::number(attempt);
        const QByteArray target = QFile::encodeName(aside);
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("move aside"), path));
        }
        struct stat moved{};
        if (::lstat(target.constData(), &moved) == 0 && !S_ISLNK(moved.st_mode)
            && ::chmod(target.constData(), S_ISDIR(moved.st_mode) ? 0700 : 0600) != 0)
            return std::unexpected(SystemError::fromErrno(errno, QStringLiteral("restrict"), aside));
        return aside;
    }
    return std::unexpected(SystemError::fromErrno(EEXIST, QStringLiteral("move aside"), path));
}

} // namespace pindrel
