/*
 * Builds SystemError values from an errno code, joining the system's message to an action and
 * path, to a label, or to nothing.
 */
#include "platform/SystemError.h"

#include <cstring>

namespace pindrel {

QString SystemError::reason(int code)
{
    // strerror gives text in the locale's encoding, hence the local 8-bit decode.
    return QString::fromLocal8Bit(std::strerror(code));
}

SystemError SystemError::fromErrno(int code, const QString& action, const QString& path)
{
    return {code, QStringLiteral("Could not %1 \"%2\": %3").arg(action, path, reason(code))};
}

SystemError SystemError::fromErrno(int code, const QString& what)
{
    return {code, what + QStringLiteral(": ") + reason(code)};
}

SystemError SystemError::fromErrno(int code)
{
    return {code, reason(code)};
}

} // namespace pindrel
