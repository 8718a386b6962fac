/*
 * Derives every path from two roots, both standardized: the support folder, and the workspace
 * folder, which defaults to <support>/workspace when none is given. The sessions, apps, assets and
 * inputs folders hang off the workspace root, while the harness and host-state paths hang off the
 * support folder, so a custom workspace moves only the first group. Chat folders are named by the
 * lower-case UUID without braces.
 */
#include "workspace/WorkspaceLayout.h"

#include <QDir>

namespace pindrel {

WorkspaceLayout::WorkspaceLayout(QString supportFolder)
    : WorkspaceLayout(std::move(supportFolder), QString())
{
}

WorkspaceLayout::WorkspaceLayout(QString supportFolder, const QString& workspaceFolder)
    : m_support(standardizedPath(supportFolder))
    , m_workspace(workspaceFolder.isEmpty() ? m_support + QStringLiteral("/workspace") : standardizedPath(workspaceFolder))
{
}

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

// Static, so a chat path can be built for any workspace folder; cleanPath drops a trailing slash,
// so /w/ gives /w/sessions/<id>.
QString WorkspaceLayout::chatFolderIn(const QString& workspaceFolder, const QUuid& chatID)
{
    return QDir::cleanPath(workspaceFolder) + QStringLiteral("/sessions/") + chatFolderName(chatID);
}

// Failures are ignored, and every folder is still attempted.
void WorkspaceLayout::createStartupFolders() const
{
    for (const QString& folder : {m_support, appsFolder(), assetsFolder(), sessionsFolder(), inputsFolder()})
        (void)createFolder(folder);
}

// Stops at the first folder that cannot be created and returns its error; sessions comes before
// the chat folder that lies inside it.
std::expected<void, SystemError> WorkspaceLayout::createLaunchFolders(const QUuid& chatID) const
{
    for (const QString& folder : {sessionsFolder(), chatFolder(chatID), appsFolder(), assetsFolder(), harnessFolder(),
                                  harnessTemporaryFolder()}) {
        if (auto created = createFolder(folder); !created)
            return created;
    }
    return {};
}

} // namespace pindrel
