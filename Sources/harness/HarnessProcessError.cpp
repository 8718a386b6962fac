#include "harness/HarnessProcessError.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace pindrel {

QString errorMessage(const HarnessProcessError& error)
{
    return std::visit([](const auto& e) { return e.message(); }, error);
}

namespace {

bool isFolder(const QByteArray& path)
{
    struct stat info;
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

int makeFolders(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0777) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST)
        return isFolder(path) ? 0 : ENOTDIR;
    if (error != ENOENT)
        return error;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash <= 0)
        return error;
    if (int parent = makeFolders(path.left(slash)); parent != 0)
        return parent;
    if (::mkdir(path.constData(), 0777) == 0)
        return 0;
    error = errno;
    return error == EEXIST && isFolder(path) ? 0 : error;
}

} // namespace

std::expected<void, FileSystemError> createFolder(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (int error = makeFolders(QFile::encodeName(clean)); error != 0)
        return std::unexpected(FileSystemError::fromErrno(error, QStringLiteral("create the folder"), clean));
    return {};
}

} // namespace pindrel
