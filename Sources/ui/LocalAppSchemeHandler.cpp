#include "ui/LocalAppSchemeHandler.h"

#include "ui/LocalAppScheme.h"

#include "platform/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

// A folder stands for its index page.
std::optional<QString> servedPath(const QUrl& url, const QString& folder)
{
    std::optional<QString> path = LocalAppScheme::confinedPath(url, folder);
    if (!path || !QFileInfo(*path).isDir())
        return path;
    QUrl index = url;
    QString folderPath = url.path(QUrl::FullyDecoded);
    if (!folderPath.endsWith(QLatin1Char('/')))
        folderPath += QLatin1Char('/');
    index.setPath(folderPath + QStringLiteral("index.html"), QUrl::DecodedMode);
    return LocalAppScheme::confinedPath(index, folder);
}

} // namespace

LocalAppSchemeHandler::LocalAppSchemeHandler(QObject* parent)
    : QWebEngineUrlSchemeHandler(parent)
{
}

void LocalAppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QByteArray method = job->requestMethod();
    if (m_folder.isEmpty() || (method != "GET" && method != "HEAD")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const std::optional<QString> path = servedPath(job->requestUrl(), m_folder);
    if (!path) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path is canonical; refusing a link in its last part keeps a link swapped in since the check
    // from being followed, and not blocking keeps a pipe from stalling the event loop.
    UniqueFd fd(::open(QFile::encodeName(*path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        job->fail(errno == ENOENT || errno == ENOTDIR ? QWebEngineUrlRequestJob::UrlNotFound
                                                      : QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto* file = new QFile;
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        delete file;
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    fd.release(); // the file closes it now
    // The engine reads the file after this returns; it goes when the request does.
    connect(job, &QObject::destroyed, file, &QObject::deleteLater);
    const QMimeDatabase types;
    const QMimeType type = types.mimeTypeForFile(*path, QMimeDatabase::MatchExtension);
    job->reply(type.isDefault() ? QByteArrayLiteral("application/octet-stream") : type.name().toLatin1(), file);
}

} // namespace pindrel
