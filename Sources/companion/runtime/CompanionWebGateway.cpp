/*
 * Recognises the OAuth endpoint paths and provides a gateway that only records its configuration
 * under a mutex. It answers every OAuth request 503 "companion_not_configured".
 */
#include "companion/runtime/CompanionWebGateway.h"

namespace pindrel {

bool CompanionWebGateway::isOAuthPath(const QString& path)
{
    static const QStringList paths = {
        QStringLiteral("/.well-known/oauth-authorization-server"),
        QStringLiteral("/.well-known/oauth-protected-resource"),
        QStringLiteral("/oauth/register"),
        QStringLiteral("/oauth/authorize"),
        QStringLiteral("/oauth/token"),
        QStringLiteral("/oauth/revoke"),
    };
    // section(u'?', 0, 0) keeps what comes before the first '?'. So "/oauth/token?x=1" matches,
    // while a trailing slash or a different case does not.
    return paths.contains(path.section(u'?', 0, 0));
}

void StandInWebGateway::configure(const CompanionAccount& account, const QString& route)
{
    std::lock_guard guard(m_mutex);
    // The mutex is shared with configuration(), so a reader on another thread sees the whole old
    // pair or the whole new one.
    m_configuration = std::pair(account, route);
}

std::optional<std::pair<CompanionAccount, QString>> StandInWebGateway::configuration() const
{
    std::lock_guard guard(m_mutex);
    return m_configuration;
}

CompanionHTTPResponse StandInWebGateway::handleOAuth(const CompanionHTTPRequest&)
{
    return CompanionHTTPResponse::json(503, QJsonObject{{QStringLiteral("error"), QStringLiteral("companion_not_configured")}});
}

} // namespace pindrel
