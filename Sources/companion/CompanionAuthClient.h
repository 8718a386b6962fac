#pragma once

#include "companion/CompanionAccount.h"
#include "platform/Cancellation.h"
#include "platform/Clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace pindrel {

class CompanionSettings;
class SerialQueue;

// Why a sign-in did not end signed in. Each case has its user-facing text (message()).
struct CompanionAuthError {
    enum class Kind {
        authorizationRejected, // the service refused: the text says how
        invalidResponse,       // an answer outside the protocol (or an authorization page that is not https)
        authorizationExpired,  // the service said so, or no approval came within the time limit
        insecureAddress,       // the account service's address is not an https address
        platform,              // the network or the answer's JSON failed: the platform's own text
        cancelled,             // the sign-in was called off (a disconnection)
    };

    static inline const QString noLongerValidText = QStringLiteral("This companion authorization is no longer valid.");
    static inline const QString rejectedText = QStringLiteral("Companion authorization was rejected.");
    static inline const QString noSecureStateText = QStringLiteral("Could not create a secure authorization state.");

    Kind kind = Kind::invalidResponse;
    QString text; // authorizationRejected and platform

    static CompanionAuthError rejected(QString text) { return {Kind::authorizationRejected, std::move(text)}; }
    static CompanionAuthError invalidResponse() { return {Kind::invalidResponse, {}}; }
    static CompanionAuthError expired() { return {Kind::authorizationExpired, {}}; }
    static CompanionAuthError insecureAddress() { return {Kind::insecureAddress, {}}; }
    static CompanionAuthError platform(QString text) { return {Kind::platform, std::move(text)}; }
    static CompanionAuthError cancelled() { return {Kind::cancelled, {}}; }

    // "Companion authorization returned an invalid response.", "Companion authorization expired.", ...
    QString message() const;
    bool operator==(const CompanionAuthError&) const = default;
};

// Signs this machine in with the maker's account service through the user's web browser, and keeps
// the signed-in account in the settings.
//
// A sign-in (authorize()) asks the service to start a transaction for this device and its relay
// route, opens the authorization page the service names (only an https page) in the browser, then asks
// every 2 seconds, for at most 300 seconds, whether the user has approved; on approval it stores the
// account and returns it. Nothing is stored otherwise; an earlier account stays. The device id
// ("mac-" and a lower-case UUID) is made once and sent with every sign-in.
//
// Both requests go to the account service's https address over verified TLS (see CompanionSettings);
// a service address that is not https is refused before anything is sent.
//
// Threads: authorize() blocks its caller's thread and may be called from any thread; network work
// happens on a queue of the client's own. The client keeps no sign-in state between calls.
class CompanionAuthClient {
public:
    // Opens an address in the user's browser. Called on the signing-in thread; it must not wait for
    // the browser.
    using URLOpener = std::function<void(const QUrl&)>;
    // Waits `duration` unless the token fires first; false when it fired.
    using Pause = std::function<bool(Clock::Duration, const CancellationToken&)>;

    static constexpr const char* deviceIDKey = "pindrel.companion.device-id.v1";
    static constexpr const char* accountKey = "pindrel.companion.account.v1";
    static constexpr const char* startPath = "/api/v1/auth/google/mobile/start";
    static constexpr const char* statusPath = "/api/v1/auth/google/mobile/status";
    static constexpr std::chrono::seconds pollInterval{2};
    static constexpr std::chrono::seconds signInTimeLimit{300};
    static constexpr std::chrono::seconds requestTimeLimit{60};

    struct Options {
        // Null: the application's own settings.
        std::shared_ptr<CompanionSettings> settings;
        // Null: the desktop's default browser.
        URLOpener openURL;
        // Measures the time limit of a sign-in; null: the system's monotonic clock.
        std::shared_ptr<Clock> clock;
        // The pause before each status request; null: a real wait on the system's clock.
        Pause pause;
    };

    explicit CompanionAuthClient(Options options = {});
    ~CompanionAuthClient();
    CompanionAuthClient(const CompanionAuthClient&) = delete;
    CompanionAuthClient& operator=(const CompanionAuthClient&) = delete;

    // Runs a whole sign-in for `route` and returns the account, already stored. `cancellation` calls
    // it off (at its next pause or during a request); nothing is stored then.
    std::expected<CompanionAccount, CompanionAuthError> authorize(const QString& route,
                                                                  const CancellationToken& cancellation = {}) const;

    // The stored account; nothing when none is stored or what is stored is not an account.
    std::optional<CompanionAccount> persistedAccount() const;

    // The device id, made and stored the first time (also when an empty one is stored).
    QString stableDeviceID() const;

    // Opens addresses with the desktop's "xdg-open".
    static URLOpener desktopOpener();

private:
    enum class PollStatus { pending, expired, authorized };
    struct Answer {
        int status = 0;
        QByteArray body;
    };

    std::expected<Answer, CompanionAuthError> post(const QUrl& url, const QJsonObject& body,
                                                   const CancellationToken& cancellation) const;
    std::expected<std::pair<QString, QUrl>, CompanionAuthError> start(const QUrl& base, const QJsonObject& body,
                                                                      const CancellationToken& cancellation) const;
    std::expected<std::pair<PollStatus, CompanionAccount>, CompanionAuthError>
    poll(const QUrl& base, const QJsonObject& body, const CancellationToken& cancellation) const;
    void persist(const CompanionAccount& account) const;

    Options m_options;
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace pindrel
