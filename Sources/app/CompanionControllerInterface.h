#pragma once

#include "companion/CompanionAccount.h"
#include "companion/CompanionPairingManager.h"
#include "companion/CompanionRelayState.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace pindrel {

// What the companion controller reports to the application model. Both are called on whatever thread
// made the report; the model moves the work to the main thread itself.
struct CompanionReports {
    // The state the relay connection just entered, the account it runs for (none where no account is
    // reported) and this machine's route at the time.
    std::function<void(const CompanionRelayState&, const std::optional<CompanionAccount>&, const QString& route)> onState;
    // The web sign-in approval code to show, or none to clear it.
    std::function<void(const std::optional<QString>&)> onWebApprovalCode;
};

// What the application model needs of the companion controller (the relay link to this machine's
// remote clients). The model creates one at start-up through a factory, so the real controller and a
// stand-in are interchangeable.
class CompanionControllerInterface {
public:
    virtual ~CompanionControllerInterface() = default;

    // Where reports go from now on; the model sets it once, right after creating the controller
    // (which reports nothing before it is asked to do something).
    virtual void setReports(CompanionReports reports) { (void)reports; }

    // This machine's relay route id; "" when its identity key can be neither read nor created.
    virtual QString route() const = 0;

    // Returns at once. Starts the relay connection when a signed-in account was saved (reporting its
    // states to the model); otherwise reports the stopped state.
    virtual void startPersisted() = 0;

    // Returns at once: signs in through the browser, then connects; every step is reported.
    virtual void authorizeAndConnect() {}
    // Stops the relay connection (and a sign-in still waiting), clears the approval code and reports
    // stopped.
    virtual void disconnect() {}
    // A pairing link for an Android device.
    virtual std::expected<CompanionPairingInvitation, CompanionPairingError> createAndroidPairingInvitation()
    {
        return std::unexpected(CompanionPairingError{CompanionPairingError::Kind::invalidRequest});
    }
};

// Builds the controller for a support folder and its workspace folder.
using CompanionControllerFactory =
    std::function<std::unique_ptr<CompanionControllerInterface>(const QString& supportFolder, const QString& workspaceFolder)>;

// The controller used where no companion link is wanted: no route, never connects, reports nothing,
// so the model keeps showing "Companion not connected".
class NotConnectedCompanionController final : public CompanionControllerInterface {
public:
    QString route() const override { return {}; }
    void startPersisted() override {}
};

// The real controller (CompanionController) on the application's settings and default keychain
// (see LinkedCompanionController.h for one built on other options).
std::unique_ptr<CompanionControllerInterface> makeCompanionController(const QString& supportFolder,
                                                                      const QString& workspaceFolder);

} // namespace pindrel
