#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace pindrel {

// One published app: a folder of the apps folder. It can run when its "index.html" was readable
// when the catalog was scanned.
struct WorkspaceAppDescriptor {
    QString id; // the folder's name, exactly as on disk
    QString directoryPath;
    std::optional<QString> indexPath; // "<directoryPath>/index.html" when readable at scan time
    // The latest content modification of the folder and everything in it (hidden items, links and
    // "node_modules" aside); a scan always sets it.
    std::optional<QDateTime> modifiedAt;

    QString displayName() const { return id; }
    bool isRunnable() const { return indexPath.has_value(); }

    bool operator==(const WorkspaceAppDescriptor&) const = default;
};

size_t qHash(const WorkspaceAppDescriptor& app, size_t seed = 0);

} // namespace pindrel
