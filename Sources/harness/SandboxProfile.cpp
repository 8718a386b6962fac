#include "harness/SandboxProfile.h"

#include <QDir>
#include <QFile>

#include <climits>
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

} // namespace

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
