/*
 * Keeps the controller's parts in a shared Core, so the relay client's callbacks and the detached
 * sign-in thread reach them through weak pointers and do nothing once the controller is gone. The
 * constructor builds every part. startPersisted() and a finished sign-in both end in
 * Core::startRelay, which replaces any running relay client. relayLock serializes every change to
 * the relay client and to the waiting sign-in's cancellation source, so a sign-in that finishes
 * after disconnect() or after a newer sign-in finds its source cancelled and stops. Reports to
 * onState all pass through Core::report, some of them with relayLock held.
 */
#include "companion/CompanionController.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionIdentity.h"
#include "companion/CompanionRelayClient.h"
#include "companion/CompanionSettings.h"
#include "companion/Keychain.h"
#include "companion/MachineFacts.h"
#include "platform/Cancellation.h"
#include "platform/SerialQueue.h"
#include "psp/PSPCompanionController.h"

#include <mutex>

namespace pindrel {

struct CompanionController::Core : std::enable_shared_from_this<Core> {
    Options options;
    std::shared_ptr<CompanionSettings> settings;
    std::shared_ptr<CompanionIdentity> identity;
    std::shared_ptr<CompanionAuthClient> authClient;
    std::shared_ptr<CompanionApiKeyStore> apiKeyStore;
    std::shared_ptr<CompanionPairingManager> pairingManager;
    std::shared_ptr<CompanionRuntime> runtime;

    // Guards the two below: whoever starts, replaces or stops the relay client holds it.
    std::mutex relayLock;
    std::unique_ptr<CompanionRelayClient> relay;
    std::optional<CancellationSource> signIn; // the sign-in still waiting, if any

    // An identity that can be neither read nor created gives "", which every caller here treats as
    // having no route.
    QString route() const { return identity->route().value_or(QString()); }

    // Reports go straight to the model's callback on the calling thread; an empty onState drops
    // them.
    void report(const CompanionRelayState& state, const std::optional<CompanionAccount>& account, const QString& route) const
    {
        if (options.onState)
            options.onState(state, account, route);
    }

    // With relayLock held.
    void startRelay(const CompanionAccount& account)
    {
        if (relay)
            relay->stop(); // reports stopped with the account of its own start
        runtime->configureWebGateway(account, route());

        CompanionRelayClient::Options client;
        client.identity = identity;
        std::weak_ptr<CompanionRuntime> weakRuntime = runtime;
        // Holds the runtime weakly, so a client that outlives the controller answers 503 with an
        // empty JSON object instead of keeping the runtime alive.
        client.handler = [weakRuntime](const CompanionHTTPRequest& request, const CancellationToken& cancellation) {
            if (const auto target = weakRuntime.lock())
                return target->handle(request, cancellation);
            return CompanionHTTPResponse::json(503, QJsonObject());
        };
        client.account = account;
        client.relayURL = settings->relayURL();
        client.tls = settings->tlsConfiguration();
        std::weak_ptr<Core> weak = weak_from_this();
        // The account is captured by value, so each report of this client carries the account it
        // was started with, even after a later start.
        client.onState = [weak, account](const CompanionRelayState& state) {
            if (const auto core = weak.lock())
                core->report(state, account, core->route());
        };
        client.clock = options.relayClock;
        relay = std::make_unique<CompanionRelayClient>(std::move(client));
        // Connecting is reported before start(), so it comes before any report from the client
        // itself; because callers hold relayLock here, onState runs with the lock held.
        report(CompanionRelayState::connecting(), account, route());
        relay->start();
    }

    // The sign-in thread.
    static void signInAndConnect(const std::weak_ptr<Core>& weak, const std::shared_ptr<CompanionAuthClient>& authClient,
                                 const QString& route, const CancellationSource& source)
    {
        // Runs without relayLock, so disconnect() or a newer sign-in can cancel the source while
        // this call waits.
        const auto account = authClient->authorize(route, source.token());
        const auto core = weak.lock();
        // The controller was destroyed during the sign-in; there is nothing left to connect or
        // report to.
        if (!core)
            return;
        {
            std::lock_guard lock(core->relayLock);
            // A disconnection (or a later sign-in) called this one off: it connects nothing and says
            // nothing more.
            if (source.isCancelled())
                return;
            // Not called off, so it is the current sign-in (a later one would have called it off).
            core->signIn.reset();
            if (account)
                return core->startRelay(*account);
        }
        // Reached only when authorize failed; the report is made after the lock is released, with
        // the route taken when the sign-in began.
        core->report(CompanionRelayState::failed(account.error().message()), std::nullopt, route);
    }
};

CompanionController::CompanionController(Options options)
    : m_core(std::make_shared<Core>())
{
    Core& core = *m_core;
    core.options = std::move(options);
    Options& o = core.options;
    core.settings = o.settings ? o.settings : std::make_shared<CompanionSettings>();
    const std::shared_ptr<Keychain> keychain = o.keychain ? o.keychain : openDefaultKeychain(o.supportFolder);
    // The identity and the API key store share one keychain, opened from the support folder when
    // none was given.
    core.identity = std::make_shared<CompanionIdentity>(keychain);
    CompanionAuthClient::Options signIn = o.signIn;
    // The sign-in client always uses the controller's settings, whatever the caller put in its
    // options.
    signIn.settings = core.settings;
    core.authClient = std::make_shared<CompanionAuthClient>(std::move(signIn));
    core.apiKeyStore = std::make_shared<CompanionApiKeyStore>(keychain);
    core.pairingManager = std::make_shared<CompanionPairingManager>(core.apiKeyStore);

    CompanionRuntime::Options runtime = o.runtime;
    runtime.supportFolder = o.supportFolder;
    runtime.workspaceFolder = o.workspaceFolder;
    runtime.apiKeyStore = core.apiKeyStore;
    runtime.pairingManager = core.pairingManager;
    runtime.onWebApprovalCode = o.onWebApprovalCode;
    core.runtime = std::make_shared<CompanionRuntime>(std::move(runtime));

    if (o.configureHandheldHost)
        o.configureHandheldHost(o.supportFolder, o.workspaceFolder);
    else
        PSPCompanionController::shared().configure(o.supportFolder, o.workspaceFolder);
}

CompanionController::~CompanionController()
{
    // The client is moved out under the lock and destroyed when this function returns, after the
    // lock is released, so its teardown never runs with relayLock held.
    std::unique_ptr<CompanionRelayClient> relay;
    {
        std::lock_guard lock(m_core->relayLock);
        // A waiting sign-in is cancelled so its thread returns without starting a relay.
        if (m_core->signIn)
            m_core->signIn->cancel();
        m_core->signIn.reset();
        relay = std::move(m_core->relay);
    }
    // The client closes its connection as it goes, without a report.
}

QString CompanionController::route() const
{
    return m_core->route();
}

void CompanionController::startPersisted()
{
    const std::optional<CompanionAccount> account = m_core->authClient->persistedAccount();
    const QString route = m_core->route();
    // Both a stored account and a non-empty route are needed; with either missing, nothing is
    // started.
    if (account && !route.isEmpty()) {
        std::lock_guard lock(m_core->relayLock);
        m_core->startRelay(*account);
        return;
    }
    m_core->report(CompanionRelayState::stopped(), std::nullopt, route);
}

void CompanionController::authorizeAndConnect()
{
    const QString route = m_core->route();
    if (route.isEmpty())
        return m_core->report(CompanionRelayState::failed(identityUnavailableText), std::nullopt, QString());
    m_core->report(CompanionRelayState::connecting(), std::nullopt, route);

    // One source per sign-in: Core keeps it so disconnect() or the next sign-in can cancel it, and
    // the sign-in thread receives it to check afterwards.
    CancellationSource source;
    {
        std::lock_guard lock(m_core->relayLock);
        // One sign-in at a time: a new one calls off the one before.
        if (m_core->signIn)
            m_core->signIn->cancel();
        m_core->signIn = source;
    }
    // The closure holds the auth client strongly but Core only weakly, so a pending sign-in does
    // not keep the controller's state alive.
    runDetached(QStringLiteral("com.pindrel.companion.sign-in"),
                [weak = std::weak_ptr<Core>(m_core), authClient = m_core->authClient, route, source] {
                    Core::signInAndConnect(weak, authClient, route, source);
                });
}

void CompanionController::disconnect()
{
    {
        std::lock_guard lock(m_core->relayLock);
        if (m_core->signIn)
            m_core->signIn->cancel();
        m_core->signIn.reset();
        if (m_core->relay)
            m_core->relay->stop();
        // Resetting destroys the stopped client while relayLock is still held.
        m_core->relay.reset();
    }
    // The approval code is cleared and stopped is reported outside the lock, even when nothing was
    // running.
    if (m_core->options.onWebApprovalCode)
        m_core->options.onWebApprovalCode(std::nullopt);
    m_core->report(CompanionRelayState::stopped(), m_core->authClient->persistedAccount(), m_core->route());
}

std::expected<CompanionPairingInvitation, CompanionPairingError> CompanionController::createAndroidPairingInvitation()
{
    const QString route = m_core->route();
    if (route.isEmpty())
        return std::unexpected(CompanionPairingError{CompanionPairingError::Kind::invalidRequest});
    // A name from the option or the machine's display name; a name that is empty or only white
    // space falls back to defaultMachineName.
    QString name = m_core->options.machineName ? m_core->options.machineName() : MachineFacts::displayName();
    if (name.trimmed().isEmpty())
        name = defaultMachineName;
    return m_core->pairingManager->createInvitation(route, name);
}

CompanionRuntime& CompanionController::runtime() const
{
    return *m_core->runtime;
}

const std::shared_ptr<CompanionApiKeyStore>& CompanionController::apiKeyStore() const
{
    return m_core->apiKeyStore;
}

const std::shared_ptr<CompanionPairingManager>& CompanionController::pairingManager() const
{
    return m_core->pairingManager;
}

const CompanionAuthClient& CompanionController::authClient() const
{
    return *m_core->authClient;
}

} // namespace pindrel
