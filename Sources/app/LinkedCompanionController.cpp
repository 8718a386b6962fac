/*
 * Adapts the companion controller to the model's interface. The controller receives fixed
 * callbacks when it is built. Those callbacks read the model's reports from a mutex-guarded slot
 * shared with the adapter, so reports can be set after construction and taken from any thread. The
 * factory captures one set of options and builds a fresh adapter on each call.
 */
#include "app/LinkedCompanionController.h"

#include <mutex>

namespace pindrel {

namespace {

// The companion controller behind the model's interface. The controller takes its callbacks when it
// is made; they forward to the reports the model sets afterwards.
class LinkedCompanionController final : public CompanionControllerInterface {
public:
    LinkedCompanionController(CompanionController::Options options, const QString& supportFolder, const QString& workspaceFolder)
        : m_reports(std::make_shared<Slot>())
    {
        // The folder arguments override whatever the factory's options held for them.
        options.supportFolder = supportFolder;
        options.workspaceFolder = workspaceFolder;
        // The lambdas capture the shared slot and not this, so they keep the slot alive through
        // shared ownership.
        options.onState = [slot = m_reports](const CompanionRelayState& state, const std::optional<CompanionAccount>& account,
                                             const QString& route) {
            // get returns a copy, so the callback runs with the mutex released. Before setReports
            // the functions are empty and the report is dropped.
            if (const auto onState = slot->get().onState)
                onState(state, account, route);
        };
        options.onWebApprovalCode = [slot = m_reports](const std::optional<QString>& code) {
            if (const auto onCode = slot->get().onWebApprovalCode)
                onCode(code);
        };
        m_controller = std::make_unique<CompanionController>(std::move(options));
    }

    void setReports(CompanionReports reports) override { m_reports->set(std::move(reports)); }
    QString route() const override { return m_controller->route(); }
    void startPersisted() override { m_controller->startPersisted(); }
    void authorizeAndConnect() override { m_controller->authorizeAndConnect(); }
    void disconnect() override { m_controller->disconnect(); }
    std::expected<CompanionPairingInvitation, CompanionPairingError> createAndroidPairingInvitation() override
    {
        return m_controller->createAndroidPairingInvitation();
    }

private:
    struct Slot {
        std::mutex mutex;
        CompanionReports reports;
        CompanionReports get()
        {
            std::lock_guard lock(mutex);
            return reports;
        }
        void set(CompanionReports value)
        {
            std::lock_guard lock(mutex);
            reports = std::move(value);
        }
    };

    std::shared_ptr<Slot> m_reports;
    std::unique_ptr<CompanionController> m_controller;
};

} // namespace

CompanionControllerFactory linkedCompanionControllerFactory(CompanionController::Options options)
{
    // options is captured by copy and copied again into each controller built.
    return [options](const QString& supportFolder, const QString& workspaceFolder) -> std::unique_ptr<CompanionControllerInterface> {
        return std::make_unique<LinkedCompanionController>(options, supportFolder, workspaceFolder);
    };
}

std::unique_ptr<CompanionControllerInterface> makeCompanionController(const QString& supportFolder,
                                                                      const QString& workspaceFolder)
{
    // Uses the linked factory with its default options.
    return linkedCompanionControllerFactory()(supportFolder, workspaceFolder);
}

} // namespace pindrel
