#pragma once

#include <QString>
#include <QUuid>

namespace pindrel {

// The folders below the support folder that the runner, the publisher and their callers share.
namespace WorkspaceLayout {

inline QString workspaceFolder(const QString& support) { return support + QStringLiteral("/workspace"); }
inline QString sessionsFolder(const QString& support) { return workspaceFolder(support) + QStringLiteral("/sessions"); }
inline QString appsFolder(const QString& support) { return workspaceFolder(support) + QStringLiteral("/apps"); }
inline QString assetsFolder(const QString& support) { return workspaceFolder(support) + QStringLiteral("/assets"); }
inline QString inputsFolder(const QString& support) { return workspaceFolder(support) + QStringLiteral("/inputs"); }
inline QString harnessFolder(const QString& support) { return support + QStringLiteral("/harness"); }
inline QString harnessTmpFolder(const QString& support) { return harnessFolder(support) + QStringLiteral("/tmp"); }
inline QString leaseStateFile(const QString& support) { return support + QStringLiteral("/workspace-v1/state.json"); }

// A chat's folder name: its UUID in the hyphenated form, lower case.
inline QString chatFolderName(const QUuid& chatID) { return chatID.toString(QUuid::WithoutBraces).toLower(); }
inline QString chatFolder(const QString& support, const QUuid& chatID)
{
    return sessionsFolder(support) + QLatin1Char('/') + chatFolderName(chatID);
}

} // namespace WorkspaceLayout

} // namespace pindrel
