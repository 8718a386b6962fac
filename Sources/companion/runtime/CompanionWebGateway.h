#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionHTTPResponse.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

namespace pindrel {

// What the request runtime needs of the web client's OAuth gateway: the OAuth endpoints, bearer
// token checks with scopes, and the status, apps, capabilities and machines documents. Every
// operation is synchronous and thread-safe; none fails (problems are answers).
class CompanionWebGateway {
public:
    virtual ~CompanionWebGateway() = default;

    // Sets the signed-in account and the relay route id; until then the OAuth endpoints answer 503
    // "companion_not_configured".
    virtual void configure(const CompanionAccount& account, const QString& route) = 0;
    // True exactly for the OAuth paths (the path without its query).
    virtual bool handlesOAuth(const QString& path) const = 0;
    virtual CompanionHTTPResponse handleOAuth(const CompanionHTTPRequest& request) = 0;
    // Whether the headers carry a valid bearer token holding `scope` ("web.read", "web.execute",
    // "workspace.read", "workspace.write").
    virtual bool authenticate(const CompanionHTTPHeaders& headers, const QString& scope) = 0;
    virtual QJsonObject statusJSON() const = 0;
    virtual QJsonArray appsJSON() const = 0;
    virtual QJsonArray capabilitiesJSON() const = 0;
    virtual QJsonArray machinesJSON(const QStringList& harnesses, const QStringList& models) const = 0;

    // The OAuth paths.
    static bool isOAuthPath(const QString& path);
};

// Stands in for the web gateway until the web client bridge exists: it issues no tokens (every
// bearer check fails), answers the OAuth endpoints 503 "companion_not_configured" and has empty
// documents.
class StandInWebGateway final : public CompanionWebGateway {
public:
    void configure(const CompanionAccount& account, const QString& route) override;
    bool handlesOAuth(const QString& path) const override { return isOAuthPath(path); }
    CompanionHTTPResponse handleOAuth(const CompanionHTTPRequest& request) override;
    bool authenticate(const CompanionHTTPHeaders&, const QString&) override { return false; }
    QJsonObject statusJSON() const override { return {}; }
    QJsonArray appsJSON() const override { return {}; }
    QJsonArray capabilitiesJSON() const override { return {}; }
    QJsonArray machinesJSON(const QStringList&, const QStringList&) const override { return {}; }

    // What configure() was last given.
    std::optional<std::pair<CompanionAccount, QString>> configuration() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::pair<CompanionAccount, QString>> m_configuration;
};

} // namespace pindrel
