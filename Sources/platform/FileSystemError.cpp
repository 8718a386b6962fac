/*
 * Builds the user-facing failure text from an errno value, the attempted action and the path.
 */
#include "platform/FileSystemError.h"

#include <cstring>

namespace pindrel {

FileSystemError FileSystemError::fromErrno(int code, const QString& action, const QString& path)
{
    return {code, QStringLiteral("Could not %1 \"%2\": %3").arg(action, path, QString::fromLocal8Bit(std::strerror(code)))};
}

} // namespace pindrel
