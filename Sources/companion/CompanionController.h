#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionAuthClient.h"
#include "companion/CompanionPairingManager.h"
#include "companion/CompanionRelayState.h"
#include "companion/runtime/CompanionRuntime.h"
#include "platform/Clock.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace pindrel {

class CompanionApiKeyStore;
class CompanionIdentity;
class CompanionSettings;
class Keychain;

// Wires the companion side together for the application model: it owns this computer's device
// identity, the sign-in client, an API key store, the Android pairing manager and the request runtime,
// and starts, restarts and stops the relay client. Every change of the relay connection reaches the
// model through `onState` (with the account the relay runs for and the route), every web sign-in
// approval code through `onWebApprovalCode`. The controller holds no connection logic itself.
//
// Reports made by the controller (the relay client's own reports come on top, each with the account
// of the start it belongs to):
//   startPersisted() without a usable stored sign-in   stopped, no account
//   each relay start                                   connecting, the start's account
//   authorizeAndConnect() without an identity          failed "Companion identity is unavailable.", route ""
//   authorizeAndConnect()                              connecting, no account
//   a sign-in that fails                               failed with its text, no account
//   disconnect()                                       stopped, the stored account
//
// Threads: the operations are called from the main thread; a sign-in runs on a thread of its own and
// starts the relay from there. Replacing or stopping the relay client happens under one lock, so a
// sign-in that ends while disconnect() runs cannot leave a second client behind, and disconnect()
// calls off a sign-in still waiting for the user (it then connects nothing). The callbacks are called
// on whichever thread made the report, synchronously: they must hand the work on (to the main
// thread) and must not call back into the controller before returning.
class CompanionController {
public:
    using StateHandler = std::function<void(const CompanionRelayState&, const std::optional<CompanionAccount>&, const QString& route)>;
    using ApprovalCodeHandler = std::function<void(const std::optional<QString>&)>;

    static inline const QString identityUnavailableText = QStringLiteral("Companion identity is unavailable.");
    static inline const QString defaultMachineName = QStringLiteral("Pindrel Mac");

    struct Options {
        QString supportFolder;   // the application's support folder
        QString workspaceFolder; // the workspace folder inside it
        StateHandler onState;    // required
        ApprovalCodeHandler onWebApprovalCode;

        // The companion's settings (stored sign-in, service addresses, extra authorities); null: the
        // application's own.
        std::shared_ptr<CompanionSettings> settings;
        // Holds the device key and the API keys; null: the default keychain of the support folder.
        std::shared_ptr<Keychain> keychain;
        // The sign-in client's browser opener, clock and pause (its settings are `settings`).
        CompanionAuthClient::Options signIn;
        // How the request runtime is built; its folders, key store, pairing manager and approval
        // callback are the controller's.
        CompanionRuntime::Options runtime;
        // Times the relay's reconnections; null: the system's monotonic clock.
        std::shared_ptr<Clock> relayClock;
        // Sets up the handheld host with the two folders, once, at construction; null:
        // PSPCompanionController::shared().configure (on the main thread).
        std::function<void(const QString& supportFolder, const QString& workspaceFolder)> configureHandheldHost;
        // This computer's name for pairing links; null: MachineFacts::displayName().
        std::function<QString()> machineName;
    };

    // Neither signs in nor connects, and reports nothing.
    explicit CompanionController(Options options);
    // Calls off a waiting sign-in and closes the relay connection, without a report.
    ~CompanionController();
    CompanionController(const CompanionController&) = delete;
    CompanionController& operator=(const CompanionController&) = delete;

    // This computer's relay route, read again at each call; "" when the identity can be neither read
    // nor created.
    QString route() const;

    // Connects with the stored account when there is one and the route is known; otherwise reports
    // stopped without an account.
    void startPersisted();
    // Signs in through the browser (on a thread of its own), then connects with the new account.
    // Returns at once after its connecting report.
    void authorizeAndConnect();
    // Calls off a waiting sign-in, stops the relay, clears the approval code and reports stopped with
    // the stored account.
    void disconnect();
    // A pairing link for an Android device, named after this computer ("Pindrel Mac" when it has no
    // name); invalidRequest without a route.
    std::expected<CompanionPairingInvitation, CompanionPairingError> createAndroidPairingInvitation();

    CompanionRuntime& runtime() const;
    const std::shared_ptr<CompanionApiKeyStore>& apiKeyStore() const;
    const std::shared_ptr<CompanionPairingManager>& pairingManager() const;
    const CompanionAuthClient& authClient() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace pindrel
