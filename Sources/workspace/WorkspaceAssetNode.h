#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace pindrel {

// One item of the shared assets tree. `id` is the path of the item with links resolved and "." and
// ".." removed, so a view can find a node again after a rescan by computing the same text.
struct WorkspaceAssetNode {
    QString id;
    QString path; // the same text as id
    QString name; // the last path component as listed
    bool isDirectory = false;
    std::optional<qint64> size; // files: bytes (0 when unknown); folders: absent
    std::optional<QDateTime> modifiedAt;
    std::optional<std::vector<WorkspaceAssetNode>> children; // folders: their items in tree order; files: absent

    bool operator==(const WorkspaceAssetNode&) const = default;
};

size_t qHash(const WorkspaceAssetNode& node, size_t seed = 0);

} // namespace pindrel
