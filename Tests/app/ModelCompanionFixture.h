/*
 * Builds a PindrelModel on the linked companion controller, with an account service started beside
 * what the base fixture sets up. SetUp must succeed before makeModel is called; makeModel wires
 * sign-in to record each opened URL and to advance a manual clock instead of sleeping, and has the
 * model append copied secrets to a list. TearDown destroys the model, then the account service,
 * then the base fixture, in that order. startRequests asks the account service for the requests it
 * received and keeps only those sent to the sign-in start path.
 */
#pragma once

#include "companion/relay/RelayTestSupport.h"
#include "companion/runtime/RuntimeTestSupport.h"

#include "app/LinkedCompanionController.h"
#include "app/PindrelModel.h"
#include "companion/CompanionApiKeyStore.h"
#include "platform/Clock.h"

#include <QStringList>

namespace pindrel::test {

// A model on the real companion controller, against the relay and account stand-ins over TLS (see
// RelayServiceFixture); secrets it copies are recorded, and its wall clock is the test's.
class ModelCompanionFixture : public RelayServiceFixture {
public:
    // A canned account answer with an account id, username and email, shared by tests of this
    // fixture.
    static inline const QJsonObject adaAnswer{{"account_id", "acct-7"}, {"username", "ada"}, {"email", "ada@example.test"}};

protected:
    void SetUp() override
    {
        RelayServiceFixture::SetUp();
        // If the base setup already failed fatally, stop before starting the account service.
        if (HasFatalFailure())
            return;
        m_account = startAccountService();
        ASSERT_TRUE(m_account && m_account->isRunning());
        // The model's support folder sits inside the base fixture's directory.
        m_support = m_dir.filePath("support");
    }
    void TearDown() override
    {
        m_model.reset();
        m_account.reset();
        RelayServiceFixture::TearDown();
    }

    PindrelModel& makeModel(std::shared_ptr<Keychain> keychain = nullptr)
    {
        // With no keychain given, the fixture's shared keychain is used, and the API key store
        // gets the same one.
        if (!keychain)
            keychain = m_keychain;
        CompanionController::Options controller;
        controller.settings = m_settings;
        controller.keychain = keychain;
        controller.signIn.openURL = [this](const QUrl& url) { m_opened.add(url); };
        controller.signIn.clock = m_signInClock;
        // Instead of waiting, the pause jumps the sign-in clock forward by the requested duration
        // and reports false once the cancellation is set, so sign-in polling runs instantly.
        controller.signIn.pause = [this](Clock::Duration duration, const CancellationToken& cancellation) {
            m_signInClock->advance(duration);
            return !cancellation.isCancelled();
        };
        // The runner offers only the codex harness.
        controller.runtime.runner = runnerWith({HarnessKind::codex});
        // Ollama requests are sent to the loopback port closedLoopbackPort returns.
        controller.runtime.ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
        controller.relayClock = std::make_shared<ManualClock>();
        controller.configureHandheldHost = [](const QString&, const QString&) {};
        controller.machineName = [] { return QStringLiteral("Desk"); };

        PindrelModel::Options options;
        options.supportFolderOverride = m_support;
        options.wallClock = m_wallClock;
        options.companionControllerFactory = linkedCompanionControllerFactory(controller);
        options.companionApiKeyStore = std::make_shared<CompanionApiKeyStore>(keychain);
        options.copySecret = [this](const QString& text) { m_copied.append(text); };
        // Replaces any model from an earlier call; the returned reference stays valid until the
        // next makeModel or TearDown.
        m_model = std::make_unique<PindrelModel>(options);
        return *m_model;
    }

    QJsonArray startRequests()
    {
        QJsonArray starts;
        for (const QJsonValue& request : m_account->send({{"op", "requests"}}).value("requests").toArray())
            if (request.toObject().value("path").toString() == CompanionAuthClient::startPath)
                starts.append(request);
        return starts;
    }

    QString m_support;
    std::unique_ptr<JsonLinePeer> m_account;
    std::shared_ptr<ManualClock> m_signInClock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualWallClock> m_wallClock = std::make_shared<ManualWallClock>(std::chrono::system_clock::now());
    Recorder<QUrl> m_opened;
    QStringList m_copied;
    std::unique_ptr<PindrelModel> m_model;
};


} // namespace pindrel::test
