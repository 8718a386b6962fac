#pragma once

#include "platform/FileTree.h"

#include <QString>
#include <QUuid>

#include <expected>

namespace pindrel {

// Where everything lives below the support folder:
//   workspace/sessions/<chat id>  a chat's working folder and the source of its apps
//   workspace/apps/<app id>       published apps
//   workspace/assets              the shared assets tree
//   workspace/inputs
//   harness, harness/tmp          isolated harness homes and their temporary folder
//   workspace-v1/state.json       the remote workspace host's lease state (read only here)
//
// A layout may put the workspace elsewhere: a run in a replica of the shared workspace keeps its chat
// folder, apps and assets in the replica, while the harness homes stay in the support folder.
class WorkspaceLayout {
public:
    explicit WorkspaceLayout(QString supportFolder);
    // The workspace (the parent of "sessions", "apps", "assets" and "inputs") at `workspaceFolder`;
    // an empty one means the support folder's "workspace".
    WorkspaceLayout(QString supportFolder, const QString& workspaceFolder);

    const QString& supportFolder() const { return m_support; }
    const QString& workspaceFolder() const { return m_workspace; }
    QString sessionsFolder() const;
    QString chatFolder(const QUuid& chatID) const;
    QString appsFolder() const;
    QString assetsFolder() const;
    QString inputsFolder() const;
    QString harnessFolder() const;
    QString harnessTemporaryFolder() const;
    QString workspaceHostStateRoot() const;
    QString leaseStateFile() const;

    // The name of a chat's folder: its UUID in the 36-character hyphenated form, lower case. Every
    // component that builds a chat folder path uses this.
    static QString chatFolderName(const QUuid& chatID);
    // The chat folder inside a workspace folder (the parent of "sessions").
    static QString chatFolderIn(const QString& workspaceFolder, const QUuid& chatID);

    // At start-up: the support folder, then "apps", "assets", "sessions" and "inputs" in the
    // workspace folder, in that order. A folder that cannot be created is skipped.
    void createStartupFolders() const;

    // Before a harness launch: "sessions", the chat folder, "apps", "assets", "harness" and
    // "harness/tmp", in that order; the first folder that cannot be created fails with its error.
    std::expected<void, SystemError> createLaunchFolders(const QUuid& chatID) const;

private:
    QString m_support;
    QString m_workspace;
};

} // namespace pindrel
