#include "workspace/WorkspaceLayout.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace pindrel {

namespace {

// Creates `path` with its intermediate folders; errno of the first failure, 0 on success.
int makePath(const QString& path)
{
    QByteArray encoded = QFile::encodeName(path);
    for (qsizetype i = 1; i <= encoded.size(); ++i) {
        if (i < encoded.size() && encoded[i] != '/')
            continue;
        const QByteArray prefix = encoded.left(i);
        if (::mkdir(prefix.constData(), 0777) == 0)
            continue;
        const int error = errno;
        struct stat status{};
        if (error == EEXIST && ::stat(prefix.constData(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        return error == EEXIST ? ENOTDIR : error;
    }
    return 0;
}

} // namespace

WorkspaceLayout::WorkspaceLayout(QString supportFolder)
    : m_support(standardizedPath(supportFolder))
{
}

QString WorkspaceLayout::workspaceFolder() const { return m_support + QStringLiteral("/workspace"); }
QString WorkspaceLayout::sessionsFolder() const { return workspaceFolder() + QStringLiteral("/sessions"); }
QString WorkspaceLayout::chatFolder(const QUuid& chatID) const { return chatFolderIn(workspaceFolder(), chatID); }
QString WorkspaceLayout::appsFolder() const { return workspaceFolder() + QStringLiteral("/apps"); }
QString WorkspaceLayout::assetsFolder() const { return workspaceFolder() + QStringLiteral("/assets"); }
QString WorkspaceLayout::inputsFolder() const { return workspaceFolder() + QStringLiteral("/inputs"); }
QString WorkspaceLayout::harnessFolder() const { return m_support + QStringLiteral("/harness"); }
QString WorkspaceLayout::harnessTemporaryFolder() const { return harnessFolder() + QStringLiteral("/tmp"); }
QString WorkspaceLayout::workspaceHostStateRoot() const { return m_support + QStringLiteral("/workspace-v1"); }
QString WorkspaceLayout::leaseStateFile() const { return workspaceHostStateRoot() + QStringLiteral("/state.json"); }

QString WorkspaceLayout::chatFolderName(const QUuid& chatID)
{
    return chatID.toString(QUuid::WithoutBraces).toLower();
}

QString WorkspaceLayout::chatFolderIn(const QString& workspaceFolder, const QUuid& chatID)
{
    return QDir::cleanPath(workspaceFolder) + QStringLiteral("/sessions/") + chatFolderName(chatID);
}

void WorkspaceLayout::createStartupFolders() const
{
    for (const QString& folder : {m_support, appsFolder(), assetsFolder(), sessionsFolder(), inputsFolder()})
        makePath(folder);
}

std::expected<void, FileSystemError> WorkspaceLayout::createLaunchFolders(const QUuid& chatID) const
{
    for (const QString& folder : {sessionsFolder(), chatFolder(chatID), appsFolder(), assetsFolder(), harnessFolder(),
                                  harnessTemporaryFolder()}) {
        if (const int error = makePath(folder); error != 0)
            return std::unexpected(FileSystemError::fromErrno(error, QStringLiteral("create the folder"), folder));
    }
    return {};
}

} // namespace pindrel
