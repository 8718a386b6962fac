#include "ui/LocalAppScheme.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QWebEngineUrlScheme>

namespace pindrel::LocalAppScheme {

namespace {

// The path with every symbolic link of its existing part resolved: the canonical path of the
// longest leading part that exists, followed by the rest unchanged. `path` is standardized.
QString resolvedPath(const QString& path)
{
    QString existing = path;
    QString rest;
    while (!existing.isEmpty()) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + rest);
        // A dangling symbolic link leads nowhere we could judge.
        if (QFileInfo(existing).isSymLink())
            return {};
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return {};
        rest = existing.mid(slash) + rest;
        existing.truncate(slash);
    }
    return {};
}

} // namespace

void registerScheme()
{
    if (!QWebEngineUrlScheme::schemeByName(name).name().isEmpty())
        return;
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so pages get what they would on https (crypto.subtle, ...); CORS-enabled, so a page can
    // fetch() its own files and load module scripts.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString hostFor(const QString& folder)
{
    QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QDir::cleanPath(folder);
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(16).toHex());
}

bool isInside(const QString& path, const QString& root)
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    if (path == root)
        return true;
    // "/" is the only root that already ends in a separator.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

std::optional<QUrl> urlFor(const QString& filePath, const QString& folder)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const QString file = resolvedPath(QDir::cleanPath(QDir(root).absoluteFilePath(filePath)));
    if (!isInside(file, root))
        return std::nullopt;
    QUrl url;
    url.setScheme(QString::fromLatin1(name));
    url.setHost(hostFor(root));
    QString relative = QDir(root).relativeFilePath(file);
    if (relative == QLatin1String("."))
        relative.clear();
    url.setPath(QLatin1Char('/') + relative, QUrl::DecodedMode);
    return url;
}

std::optional<QString> confinedPath(const QUrl& url, const QString& folder)
{
    if (!url.isValid() || url.scheme() != QLatin1String(name))
        return std::nullopt;
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty() || url.host() != hostFor(root))
        return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.contains(QChar(u'\0')))
        return std::nullopt;
    // Standardized first: ".." that climbs above the folder is judged by where it climbs to.
    const QString lexical = QDir::cleanPath(root + QLatin1Char('/') + path);
    if (!isInside(lexical, root))
        return std::nullopt;
    // Then judged by where its symbolic links lead.
    const QString resolved = resolvedPath(lexical);
    if (!isInside(resolved, root))
        return std::nullopt;
    return resolved;
}

} // namespace pindrel::LocalAppScheme
