#pragma once

#include "workspace/WorkspaceAppDescriptor.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace pindrel {

// Lists the published apps: every folder directly in the apps folder (hidden ones and links left
// out), newest first; apps changed at the same moment in the user's locale order, ignoring case.
class WorkspaceAppCatalog {
public:
    // Never fails: an apps folder that cannot be listed gives an empty list. Walks every app.
    static std::vector<WorkspaceAppDescriptor> scan(const QString& appsRoot);

    // The latest content modification date of a folder and of every item below it, skipping hidden
    // items, "node_modules" and symbolic links; the distant past when nothing can be read.
    static QDateTime latestModification(const QString& folder);

    // The date that stands for "never".
    static QDateTime distantPast();
};

} // namespace pindrel
