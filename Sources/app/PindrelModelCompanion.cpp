// The model's side of the companion link: the controller's reports mirrored into the properties the
// Devices page draws, and the page's five actions.

#include "app/PindrelModel.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/Keychain.h"

namespace pindrel {

void PindrelModel::applyCompanionState(const CompanionRelayState& state, const std::optional<CompanionAccount>& account,
                                       const QString& route)
{
    m_companionStatusText = state.label();
    m_companionRoute = route;
    m_companionAccountText = account ? QStringLiteral("@") + account->username + QStringLiteral(" \u00B7 ") + account->email : QString();
    m_companionOnline = state.kind == CompanionRelayState::Kind::connected;
    // Any other state kind leaves both flags false.
    m_companionConnecting = state.kind == CompanionRelayState::Kind::connecting || state.kind == CompanionRelayState::Kind::reconnecting;
    // A pairing link and an approval code live only while this computer stays online.
    if (!m_companionOnline) {
        m_companionPairingURI.clear();
        m_companionPairingExpiresAt.reset();
        m_companionWebApprovalCode.clear();
    }
    Q_EMIT companionChanged();
}

void PindrelModel::applyWebApprovalCode(const std::optional<QString>& code)
{
    // A nullopt clears the code, but only a present code is announced on the status line.
    m_companionWebApprovalCode = code.value_or(QString());
    Q_EMIT companionChanged();
    if (code)
        setStatusText(QStringLiteral("Pindrel Web approval code: ") + *code);
}

CompanionApiKeyStore& PindrelModel::companionApiKeyStore()
{
    // Built on first use from the keychain in the support folder, then reused for every later
    // call.
    if (!m_companionApiKeyStore)
        m_companionApiKeyStore = std::make_shared<CompanionApiKeyStore>(openDefaultKeychain(m_supportFolder));
    return *m_companionApiKeyStore;
}

void PindrelModel::connectWebCompanion()
{
    // Prevents a second authorization while one is pending or connected. Both fields set below are
    // optimistic until applyCompanionState overwrites them.
    if (m_companionConnecting || m_companionOnline)
        return;
    m_companionConnecting = true;
    m_companionStatusText = QStringLiteral("Waiting for browser approval\u2026");
    Q_EMIT companionChanged();
    m_companionController->authorizeAndConnect();
}

void PindrelModel::disconnectWebCompanion()
{
    m_companionController->disconnect();
}

void PindrelModel::copyCompanionApiKey()
{
    // Every call creates a new key. The token goes only to the copy callback, and the model keeps
    // just its id.
    const auto created = companionApiKeyStore().create();
    if (!created)
        return setStatusText(created.error().message());
    if (m_copySecret)
        m_copySecret(created->token);
    m_companionApiKeyID = created->id;
    Q_EMIT companionChanged();
    setStatusText(QStringLiteral("New O-Vrane API key copied \u00B7 shown once"));
}

void PindrelModel::createAndroidPairingCode()
{
    if (!m_companionOnline)
        return setStatusText(QStringLiteral("Connect this computer as a Web Companion before creating a pairing QR"));
    const auto invitation = m_companionController->createAndroidPairingInvitation();
    // A failed attempt also drops any earlier invitation, so the page cannot show a stale QR.
    if (!invitation) {
        m_companionPairingURI.clear();
        m_companionPairingExpiresAt.reset();
        Q_EMIT companionChanged();
        return setStatusText(invitation.error().message());
    }
    m_companionPairingURI = invitation->uri;
    m_companionPairingExpiresAt = Timestamp::fromSystemTime(invitation->expiresAt);
    Q_EMIT companionChanged();
    copyCurrentAndroidPairingCode();
    setStatusText(QStringLiteral("Android pairing QR ready \u00B7 expires in 2 minutes"));
}

void PindrelModel::copyCurrentAndroidPairingCode()
{
    // Missing URI, missing expiry and a passed expiry all count as expired, checked at the moment
    // of copying.
    if (m_companionPairingURI.isEmpty() || !m_companionPairingExpiresAt || now() > *m_companionPairingExpiresAt)
        return setStatusText(QStringLiteral("Pairing code expired. Create a new QR."));
    if (m_copySecret)
        m_copySecret(m_companionPairingURI);
    setStatusText(QStringLiteral("Android pairing code copied"));
}

} // namespace pindrel
