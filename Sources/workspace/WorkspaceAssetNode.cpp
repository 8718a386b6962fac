/*
 * Hashes an asset node from every field that equality compares, children included recursively, so
 * equal trees hash alike and a changed child changes each ancestor's hash.
 */
#include "workspace/WorkspaceAssetNode.h"

#include <QHashFunctions>

#include <limits>

namespace pindrel {

size_t qHash(const WorkspaceAssetNode& node, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, node.id);
    seed = combine(seed, node.path);
    seed = combine(seed, node.name);
    seed = combine(seed, node.isDirectory);
    // Absent size and absent time hash as sentinels (-1 and the smallest qint64), so they still
    // add a value.
    seed = combine(seed, node.size.value_or(-1));
    seed = combine(seed, node.modifiedAt ? node.modifiedAt->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
    if (node.children) {
        for (const WorkspaceAssetNode& child : *node.children)
            seed = combine(seed, qHash(child, 0));
    }
    return seed;
}

} // namespace pindrel
