#include "harness/SandboxProfile.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <sys/stat.h>
#include <cstdlib>

namespace pindrel {

namespace {

QString resolvedPath(const QString& path)
{
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr)
        return {};
    return QFile::decodeName(resolved);
}

bool isWithin(const QString& path, const QStringList& folders)
{
    for (const QString& folder : folders) {
        if (path == folder || path.startsWith(folder + QLatin1Char('/')))
            return true;
    }
    return false;
}

struct Walk {
    bool planted = false; // a link in one of the writable folders is on the way
    QString resolved;     // the path with the links on the way resolved (as far as it exists)
};

// Follows `path` one component at a time, following only links outside `writable`.
Walk walk(const QString& path, const QStringList& writable)
{
    const QStringList components = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QString candidate = current + QLatin1Char('/') + components[i];
        struct stat info;
        if (::lstat(QFile::encodeName(candidate).constData(), &info) != 0) {
            current = candidate + QLatin1Char('/') + components.mid(i + 1).join(QLatin1Char('/'));
            break;
        }
        if (!S_ISLNK(info.st_mode)) {
            current = candidate;
            continue;
        }
        if (isWithin(current.isEmpty() ? QStringLiteral("/") : current, writable))
            return {true, {}};
        const QString target = resolvedPath(candidate);
        if (target.isEmpty()) {
            current = candidate + QLatin1Char('/') + components.mid(i + 1).join(QLatin1Char('/'));
            break;
        }
        current = target;
    }
    return {false, QDir::cleanPath(current.isEmpty() ? QStringLiteral("/") : current)};
}

} // namespace

std::optional<QString> rootThroughPlantedLink(const QStringList& roots, const QStringList& runWritable)
{
    const QStringList all = runWritable + roots;
    QStringList writable;
    for (const QString& location : all)
        writable.append(QDir::cleanPath(location));
    // Where a writable place is itself reached through a link of the user's, the place it leads to is
    // writable as well; two rounds reach a place nested in another.
    for (int round = 0; round < 2; ++round) {
        for (const QString& location : all) {
            const Walk resolved = walk(location, writable);
            if (!resolved.planted && !writable.contains(resolved.resolved))
                writable.append(resolved.resolved);
        }
    }
    for (const QString& root : roots) {
        if (walk(root, writable).planted)
            return QDir::cleanPath(root);
    }
    return std::nullopt;
}

QString sandboxLiteral(const QString& path)
{
    QString escaped = path;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return escaped;
}

QString sandboxProfile(const QStringList& writableRoots)
{
    QStringList paths;
    for (const QString& root : writableRoots) {
        const QString standardized = QDir::cleanPath(root);
        if (!paths.contains(standardized))
            paths.append(standardized);
        const QString resolved = resolvedPath(standardized);
        if (!resolved.isEmpty() && !paths.contains(resolved))
            paths.append(resolved);
    }

    QStringList conditions;
    for (const QString& path : paths)
        conditions.append(QStringLiteral("(require-not (subpath \"%1\"))").arg(sandboxLiteral(path)));
    conditions.append(QStringLiteral("(require-not (literal \"/dev/null\"))"));
    return QStringLiteral("(version 1) (allow default) (deny file-write* (require-all ") + conditions.join(QLatin1Char(' '))
        + QStringLiteral("))");
}

} // namespace pindrel
