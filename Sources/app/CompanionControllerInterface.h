#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace pindrel {

// What the application model needs of the companion controller (the relay link to this machine's
// remote clients). The model creates one at start-up through a factory, so the real controller and a
// stand-in are interchangeable.
class CompanionControllerInterface {
public:
    virtual ~CompanionControllerInterface() = default;

    // This machine's relay route id; "" when its identity key can be neither read nor created.
    virtual QString route() const = 0;

    // Returns at once. Starts the relay connection when a signed-in account was saved (reporting its
    // states to the model); otherwise reports the stopped state.
    virtual void startPersisted() = 0;
};

// Builds the controller for a support folder and its workspace folder.
using CompanionControllerFactory =
    std::function<std::unique_ptr<CompanionControllerInterface>(const QString& supportFolder, const QString& workspaceFolder)>;

// The controller used until the companion link is built: no route, never connects, reports nothing,
// so the model keeps showing "Companion not connected".
class NotConnectedCompanionController final : public CompanionControllerInterface {
public:
    QString route() const override { return {}; }
    void startPersisted() override {}
};

} // namespace pindrel
