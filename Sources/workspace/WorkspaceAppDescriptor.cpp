/*
 * Hashes every field that the defaulted equality compares, so equal descriptors hash equal.
 */
#include "workspace/WorkspaceAppDescriptor.h"

#include <QHashFunctions>

namespace pindrel {

size_t qHash(const WorkspaceAppDescriptor& app, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, app.id);
    seed = combine(seed, app.directoryPath);
    seed = combine(seed, app.indexPath.value_or(QString()));
    // A missing date hashes as the lowest qint64.
    seed = combine(seed, app.modifiedAt ? app.modifiedAt->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
    return seed;
}

} // namespace pindrel
