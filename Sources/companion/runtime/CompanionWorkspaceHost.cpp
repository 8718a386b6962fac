/*
 * Stores the direct authenticator under a mutex and refuses requests by scope. A request without
 * read gets 403 and every other gets 503.
 */
#include "companion/runtime/CompanionWorkspaceHost.h"

namespace pindrel {

void StandInWorkspaceHost::enableDirect(Authenticator authenticate)
{
    std::lock_guard guard(m_mutex);
    m_authenticate = std::move(authenticate);
}

CompanionHTTPResponse StandInWorkspaceHost::request(const QString&, const QJsonObject&, const CompanionHTTPHeaders&,
                                                    bool read, bool, bool)
{
    // Only the read flag is checked. A request with write or execute but no read still gets 403.
    if (!read)
        return CompanionHTTPResponse::json(403, QJsonObject{{QStringLiteral("error"), QStringLiteral("workspace_scope_required")}});
    return CompanionHTTPResponse::json(503, QJsonObject{{QStringLiteral("error"), QStringLiteral("workspace_host_unavailable")}});
}

} // namespace pindrel
