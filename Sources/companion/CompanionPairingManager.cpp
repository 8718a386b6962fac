#include "companion/CompanionPairingManager.h"

#include "companion/MachineFacts.h"
#include "companion/SecretText.h"
#include "platform/SecureRandom.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace pindrel {

namespace {

// The length leftGraphemes cuts the trimmed name to in createInvitation.
constexpr qsizetype nameLimit = 80;

bool isBase62(QChar c)
{
    // Compares UTF-16 code units, so only ASCII digits and letters pass; accented or other
    // non-ASCII letters are rejected.
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

// "pindrel_" followed by exactly 22 base-62 characters, nothing before or after.
bool isRoute(const QString& text)
{
    // The prefix is 8 characters, so a valid route is exactly 30 characters long.
    static const QLatin1StringView prefix("pindrel_");
    return text.size() == prefix.size() + 22 && text.startsWith(prefix)
           && std::all_of(text.begin() + prefix.size(), text.end(), isBase62);
}

// Exactly 43 characters of the URL-safe base64 alphabet.
bool isToken(const QString& text)
{
    // "=" padding is not in the accepted set, so a padded token fails here.
    return text.size() == 43
           && std::all_of(text.begin(), text.end(), [](QChar c) { return isBase62(c) || c == u'-' || c == u'_'; });
}

CompanionHTTPResponse messageError(int status, const char* code)
{
    // Builds {"error":{"message":code}} with the given status.
    return CompanionHTTPResponse::json(
        status, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QString::fromLatin1(code)}}}});
}

QString percentEncoded(const QString& value)
{
    // Letters, digits and "-", "_", ".", "~" stay as they are; everything else, a space included, is
    // written as %XX of its UTF-8 bytes.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

} // namespace

QString CompanionPairingError::message() const
{
    switch (kind) {
    case Kind::invalidRequest:
        return QStringLiteral("Invalid companion pairing request.");
    case Kind::expired:
        return QStringLiteral("Companion pairing code expired.");
    case Kind::alreadyUsed:
        return QStringLiteral("Companion pairing code was already used.");
    case Kind::randomGeneration:
        return QStringLiteral("Could not create a secure pairing token.");
    }
    // Reached only for a value outside the enumeration.
    return {};
}

QString CompanionPairingManager::message(const ClaimError& error)
{
    // Both alternatives of ClaimError provide message(), so one generic lambda serves either.
    return std::visit([](const auto& e) { return e.message(); }, error);
}

CompanionPairingManager::CompanionPairingManager(std::shared_ptr<CompanionApiKeyStore> apiKeyStore,
                                                 std::shared_ptr<WallClock> clock)
    : m_apiKeyStore(std::move(apiKeyStore))
    , m_clock(clock ? std::move(clock) : WallClock::system())
{
}

std::chrono::system_clock::time_point CompanionPairingManager::now() const
{
    return m_clock->now();
}

std::expected<CompanionPairingInvitation, CompanionPairingError>
CompanionPairingManager::createInvitation(const QString& route, const QString& name)
{
    // Returns before any random bytes are drawn or state is touched, so an earlier pending
    // invitation survives a bad route.
    if (!isRoute(route))
        return std::unexpected(CompanionPairingError{CompanionPairingError::Kind::invalidRequest});
    // 32 bytes are 256 bits, which take 43 six-bit characters without padding, the length isToken
    // accepts.
    const QString token = base64URL(secureRandomBytes(32));
    const auto expiresAt = now() + lifetime;
    QString shownName = leftGraphemes(name.trimmed(), nameLimit);
    if (shownName.isEmpty())
        shownName = QStringLiteral("Pindrel Mac");
    {
        // Overwrites any earlier invitation, so its token stops being claimable even if it had not
        // expired.
        const std::lock_guard guard(m_mutex);
        m_pending = Pending{token, route, shownName, expiresAt, false};
    }
    // Route, token and name are each percent-encoded, so a space in the name appears as %20.
    const QString uri = QStringLiteral("pindrel://machine/relay/v1?route=") + percentEncoded(route)
                        + QStringLiteral("&token=") + percentEncoded(token) + QStringLiteral("&name=")
                        + percentEncoded(shownName);
    return CompanionPairingInvitation{uri, expiresAt};
}

std::expected<QJsonObject, CompanionPairingManager::ClaimError> CompanionPairingManager::claim(const QString& token)
{
    using Kind = CompanionPairingError::Kind;
    // Checked before taking the lock, so malformed input never touches the pending invitation.
    if (!isToken(token))
        return std::unexpected(CompanionPairingError{Kind::invalidRequest});
    Pending claimed;
    {
        const std::lock_guard guard(m_mutex);
        if (!m_pending)
            return std::unexpected(CompanionPairingError{Kind::invalidRequest});
        // Strictly later: a claim at exactly expiresAt still succeeds. Resetting makes any later
        // claim invalidRequest rather than expired.
        if (now() > m_pending->expiresAt) {
            m_pending.reset();
            return std::unexpected(CompanionPairingError{Kind::expired});
        }
        // Tested before the token match, so once redeemed every well-formed token, right or wrong,
        // gets alreadyUsed.
        if (m_pending->used)
            return std::unexpected(CompanionPairingError{Kind::alreadyUsed});
        if (!constantTimeEqual(m_pending->token, token))
            return std::unexpected(CompanionPairingError{Kind::invalidRequest});
        // Spent before the key is minted: a second claim, even one racing this one, is refused.
        m_pending->used = true;
        // A copy, so the key store below runs without holding m_mutex.
        claimed = *m_pending;
    }

    // If minting fails the invitation stays used and cannot be claimed again.
    const auto key = m_apiKeyStore->create();
    if (!key)
        return std::unexpected(key.error());
    return QJsonObject{
        {QStringLiteral("route"), claimed.route},
        {QStringLiteral("name"), claimed.name},
        {QStringLiteral("platform"), QStringLiteral("macos")},
        {QStringLiteral("os"), MachineFacts::operatingSystemVersion()},
        {QStringLiteral("architecture"), MachineFacts::architecture()},
        {QStringLiteral("apiKey"), key->token},
        {QStringLiteral("keyId"), key->id},
        {QStringLiteral("models"),
         QJsonArray{QStringLiteral("o-vrane-auto"), QStringLiteral("pi"), QStringLiteral("opencode"),
                    QStringLiteral("qwen3:4b-tool")}},
    };
}

CompanionHTTPResponse CompanionPairingManager::claimResponse(const CompanionHTTPRequest& request)
{
    // Uppercased first, so "post" or "Post" is accepted.
    if (request.method.toUpper() != QLatin1StringView("POST"))
        return messageError(405, "method_not_allowed");
    // Unparsable JSON yields a null document, which is not an object and so ends as 400.
    const QJsonDocument body = QJsonDocument::fromJson(request.body.toUtf8());
    const QJsonValue token = body.isObject() ? body.object().value(QLatin1StringView("token")) : QJsonValue();
    if (!token.isString() || token.toString().isEmpty())
        return messageError(400, "invalid_pairing_request");
    const auto claimed = claim(token.toString());
    if (claimed)
        return CompanionHTTPResponse::json(200, *claimed);
    const auto* pairing = std::get_if<CompanionPairingError>(&claimed.error());
    if (pairing && pairing->kind == CompanionPairingError::Kind::expired)
        return messageError(410, "pairing_expired");
    // Key store failures and every other pairing error, alreadyUsed included, share this 401.
    return messageError(401, "pairing_invalid");
}

} // namespace pindrel
