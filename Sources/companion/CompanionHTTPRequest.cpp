/*
 * Looks up a header by lower-casing each stored name in map order; the caller's name must already
 * be lower case.
 */
#include "companion/CompanionHTTPRequest.h"

namespace pindrel {

std::optional<QString> CompanionHTTPRequest::header(const CompanionHTTPHeaders& headers, const QString& lowerCaseName)
{
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().toLower() == lowerCaseName)
            return it.value();
    }
    return std::nullopt;
}

} // namespace pindrel
