#pragma once

#include "companion/CompanionHTTPResponse.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <mutex>

namespace pindrel {

// What the request runtime needs of the shared-workspace host: one request of the host's protocol
// ("catalog", "handshake", "rpc", "execution.begin", "execution.renew", "execution.finish",
// "execution.abort") answered with the host's status and JSON body. Blocking and thread-safe (the
// host serialises its requests); never fails: problems are answers.
class CompanionWorkspaceHost {
public:
    using Authenticator = std::function<bool(const CompanionHTTPHeaders&, const QString& scope)>;

    virtual ~CompanionWorkspaceHost() = default;

    // Keeps the authenticator of the host's direct transport; later calls replace it.
    virtual void enableDirect(Authenticator authenticate) = 0;
    // Without `read`: 403 "workspace_scope_required".
    virtual CompanionHTTPResponse request(const QString& action, const QJsonObject& body,
                                          const CompanionHTTPHeaders& headers, bool read, bool write, bool execute) = 0;
};

// Stands in for the workspace host until it exists: every request with the read flag is answered
// 503 "workspace_host_unavailable", as the real host answers when its process cannot start.
class StandInWorkspaceHost final : public CompanionWorkspaceHost {
public:
    void enableDirect(Authenticator authenticate) override;
    CompanionHTTPResponse request(const QString& action, const QJsonObject& body, const CompanionHTTPHeaders& headers,
                                  bool read, bool write, bool execute) override;

private:
    std::mutex m_mutex;
    Authenticator m_authenticate;
};

} // namespace pindrel
