#pragma once

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionHTTPRequest.h"
#include "companion/CompanionHTTPResponse.h"
#include "platform/Clock.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace pindrel {

// An Android pairing link and the moment after which claiming it fails as expired.
struct CompanionPairingInvitation {
    QString uri; // "pindrel://machine/relay/v1?route=...&token=...&name=..."
    std::chrono::system_clock::time_point expiresAt;
};

struct CompanionPairingError {
    enum class Kind { invalidRequest, expired, alreadyUsed, randomGeneration };

    Kind kind = Kind::invalidRequest;

    QString message() const;
    bool operator==(const CompanionPairingError&) const = default;
};

// Pairs Android devices with this computer through one-time invitations. An invitation carries the
// relay route, a fresh 43-character secret token and the computer's name; the device redeems the token
// within 120 seconds, once, and receives a new API key with a short description of this computer. One
// invitation is pending at a time (a new one replaces it), tokens live in memory only and are compared
// in constant time. Callable from any thread.
class CompanionPairingManager {
public:
    // A claim fails with a pairing error, or with the key store's error when minting the key failed.
    using ClaimError = std::variant<CompanionPairingError, CompanionApiKeyError>;

    static constexpr std::chrono::seconds lifetime{120};

    // `clock` (null: the system's calendar) dates invitations and claims.
    explicit CompanionPairingManager(std::shared_ptr<CompanionApiKeyStore> apiKeyStore, std::shared_ptr<WallClock> clock = {});

    // Makes the pending invitation for `route` ("pindrel_" and 22 base-62 characters) and `name`
    // (trimmed, cut to 80 characters, "Pindrel Mac" when empty), replacing any earlier one.
    std::expected<CompanionPairingInvitation, CompanionPairingError> createInvitation(const QString& route,
                                                                                     const QString& name);

    // Redeems the pending invitation's token: the JSON object with "route", "name", "platform", "os",
    // "architecture", "apiKey", "keyId" and "models". A malformed, wrong or unknown token is
    // invalidRequest; a claim after the expiry is expired (and forgets the invitation); any claim of an
    // invitation already redeemed is alreadyUsed.
    std::expected<QJsonObject, ClaimError> claim(const QString& token);

    static QString message(const ClaimError& error);

    // The answer to a claim request ("POST" in any letter case, a JSON object body with a non-empty
    // text "token"): 200 with the claim's object; 405 "method_not_allowed", 400
    // "invalid_pairing_request", 410 "pairing_expired" or 401 "pairing_invalid" as
    // {"error":{"message":code}} otherwise.
    CompanionHTTPResponse claimResponse(const CompanionHTTPRequest& request);

private:
    struct Pending {
        QString token;
        QString route;
        QString name;
        std::chrono::system_clock::time_point expiresAt;
        bool used = false;
    };

    std::chrono::system_clock::time_point now() const;

    std::shared_ptr<CompanionApiKeyStore> m_apiKeyStore;
    std::shared_ptr<WallClock> m_clock;
    std::mutex m_mutex;
    std::optional<Pending> m_pending; // guarded by m_mutex
};

} // namespace pindrel
