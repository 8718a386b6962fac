// The model's companion actions with the real companion controller against the relay and account
// stand-ins over TLS: connecting through the browser sign-in, the mirrored status, account and route,
// pairing links and their expiry, API keys, and disconnecting. The reports a controller can make that
// the stand-ins cannot provoke (a relay drop, a web approval code) come from a scripted controller.

#include "app/ModelCompanionFixture.h"
#include "app/ModelRunSupport.h"
#include "app/ModelTestSupport.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/FileKeychain.h"

#include <QFile>
#include <QUrlQuery>

using namespace pindrel;
using namespace std::chrono_literals;

using ModelCompanion = test::ModelCompanionFixture;
// The account that the queued approval carries; its handle and email come back as
// companionAccountText once the companion is online.
const QJsonObject adaAnswer = test::ModelCompanionFixture::adaAnswer;

// One pass through the companion's life in order: a refused pairing while offline, a doubled
// connect press, the mirrored online state, a pairing link up to its expiry, then disconnecting.
TEST_F(ModelCompanion, ConnectsPairsAndDisconnects)
{
    // Queued before the model exists, so the sign-in that connectWebCompanion starts finds an
    // approval already waiting.
    m_account->send({{"op", "approve"}, {"account", adaAnswer}, {"after", 1}});
    PindrelModel& model = makeModel();
    EXPECT_EQ(model.companionStatusText(), "Companion not connected");
    // The route comes from the stored identity, so it is known before any connection is made.
    EXPECT_EQ(model.companionRoute(), m_identity->route().value());

    // Before being online, a pairing code is refused and nothing else changes.
    model.createAndroidPairingCode();
    EXPECT_EQ(model.statusText(), "Connect this computer as a Web Companion before creating a pairing QR");
    EXPECT_TRUE(model.companionPairingURI().isEmpty());
    EXPECT_TRUE(m_copied.isEmpty());

    model.connectWebCompanion();
    EXPECT_EQ(model.companionStatusText(), "Waiting for browser approval\u2026");
    EXPECT_TRUE(model.isCompanionConnecting());
    model.connectWebCompanion(); // does nothing while connecting

    // Connecting finishes asynchronously; on a timeout the last status text is printed to show
    // where it stopped.
    ASSERT_TRUE(test::waitUntil([&] { return model.isCompanionOnline(); })) << model.companionStatusText().toStdString();
    EXPECT_EQ(model.companionStatusText(), "Companion online");
    EXPECT_FALSE(model.isCompanionConnecting());
    EXPECT_EQ(model.companionAccountText(), "@ada \u00B7 ada@example.test");
    EXPECT_EQ(startRequests().size(), 1) << "one sign-in for the two presses";
    EXPECT_EQ(m_opened.size(), 1u);

    // A pairing link: copied, valid up to and including its expiry instant.
    model.createAndroidPairingCode();
    EXPECT_EQ(model.statusText(), "Android pairing QR ready \u00B7 expires in 2 minutes");
    const QUrl link(model.companionPairingURI());
    EXPECT_EQ(link.scheme(), "pindrel");
    EXPECT_EQ(QUrlQuery(link).queryItemValue("route"), model.companionRoute());
    EXPECT_EQ(QUrlQuery(link).queryItemValue("name"), "Desk");
    // m_copied gathers every copy the model makes, so its size counts copies: creating the link
    // copied it once, without a separate copy call.
    EXPECT_EQ(m_copied, QStringList{model.companionPairingURI()});
    ASSERT_TRUE(model.companionPairingExpiresAt());
    // The wall clock is set to exactly the expiry instant and the copy still works, so the link
    // counts as valid while now equals expiresAt; the 1 ms step after it is enough to expire it.
    m_wallClock->set(model.companionPairingExpiresAt()->toSystemTime());
    model.copyCurrentAndroidPairingCode();
    EXPECT_EQ(model.statusText(), "Android pairing code copied");
    EXPECT_EQ(m_copied.size(), 2);
    m_wallClock->advance(1ms);
    model.copyCurrentAndroidPairingCode();
    EXPECT_EQ(model.statusText(), "Pairing code expired. Create a new QR.");
    EXPECT_EQ(m_copied.size(), 2) << "an expired link is not copied";
    EXPECT_FALSE(model.companionPairingURI().isEmpty()) << "the page still shows it, as expired";

    // Disconnecting also finishes asynchronously, hence the wait for both the stopped text and the
    // online flag.
    model.disconnectWebCompanion();
    ASSERT_TRUE(test::waitUntil([&] { return model.companionStatusText() == "Companion stopped" && !model.isCompanionOnline(); }));
    EXPECT_FALSE(model.isCompanionConnecting());
    EXPECT_EQ(model.companionAccountText(), "@ada \u00B7 ada@example.test") << "the saved account stays on show";
    EXPECT_TRUE(model.companionPairingURI().isEmpty());
    EXPECT_FALSE(model.companionPairingExpiresAt());
    EXPECT_TRUE(model.companionWebApprovalCode().isEmpty());
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
}

// No connect happens here: the key is made, copied and checked without the companion being online.
TEST_F(ModelCompanion, AnAPIKeyIsCreatedAndCopiedOnceOnlineOrNot)
{
    PindrelModel& model = makeModel();
    EXPECT_TRUE(model.companionApiKeyID().isEmpty());
    // With no key yet, the copy creates one; the copied text is the secret and companionApiKeyID
    // holds only its id.
    model.copyCompanionApiKey();
    EXPECT_EQ(model.statusText(), "New O-Vrane API key copied \u00B7 shown once");
    ASSERT_EQ(m_copied.size(), 1);
    EXPECT_FALSE(model.companionApiKeyID().isEmpty());
    // The controller's store, on the same keychain, accepts the key.
    EXPECT_TRUE(CompanionApiKeyStore(m_keychain).verify({{"x-api-key", m_copied.first()}}));
    // A new model reads the newest key's id back.
    const QString id = model.companionApiKeyID();
    // Destroying the model and building another shows the id is read back from the keychain rather
    // than kept in memory.
    m_model.reset();
    EXPECT_EQ(makeModel().companionApiKeyID(), id);
}

TEST_F(ModelCompanion, WithoutAnIdentityConnectingFailsAtOnce)
{
    // A plain file named "blocker" makes "blocker/keychain" unusable, because no folder can be
    // made under a file, so no identity can be read or stored and the route stays empty.
    QFile blocker(m_dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PindrelModel& model = makeModel(std::make_shared<FileKeychain>(m_dir.filePath("blocker/keychain")));
    EXPECT_EQ(model.companionRoute(), "");
    model.connectWebCompanion();
    // The failure still arrives as a report, so wait for connecting to end instead of checking at
    // once.
    ASSERT_TRUE(test::waitUntil([&] { return !model.isCompanionConnecting(); }));
    EXPECT_EQ(model.companionStatusText(), "Companion failed: Companion identity is unavailable.");
    // Failing before sign-in means the account service never received a start request.
    EXPECT_TRUE(startRequests().isEmpty());
}

// --- Reports the stand-ins cannot provoke.

namespace {

// A controller whose reports the test makes.
class ScriptedController final : public CompanionControllerInterface {
public:
    // Keeps the callbacks the model installs, so the fixture's report and code helpers can call
    // them directly.
    void setReports(CompanionReports reports) override { this->reports = std::move(reports); }
    QString route() const override { return QStringLiteral("pindrel_0000000000000000000000"); }
    // Does nothing, so no state reaches the model except what the test reports.
    void startPersisted() override {}
    // Always succeeds; the expiry is 120 s from the system clock, not from any test clock.
    std::expected<CompanionPairingInvitation, CompanionPairingError> createAndroidPairingInvitation() override
    {
        return CompanionPairingInvitation{QStringLiteral("pindrel://machine/relay/v1?route=r&token=t&name=n"),
                                          std::chrono::system_clock::now() + 120s};
    }
    CompanionReports reports;
};

// Builds the model with ScriptedController in place of the real controller and feeds it reports by
// hand.
class ModelCompanionReports : public test::ModelFixture {
protected:
    PindrelModel& makeScriptedModel()
    {
        PindrelModel::Options o = options();
        // The factory ignores both arguments; the model owns the returned controller and
        // m_controller only borrows it, so it is valid while m_model lives.
        o.companionControllerFactory = [this](const QString&, const QString&) {
            auto controller = std::make_unique<ScriptedController>();
            m_controller = controller.get();
            return controller;
        };
        m_model = std::make_unique<PindrelModel>(o);
        return *m_model;
    }
    void report(const CompanionRelayState& state)
    {
        // The account and route are fixed; processing events afterwards lets anything the model
        // posts in reply land before the test checks.
        m_controller->reports.onState(state, CompanionAccount{"a", "ada", "ada@example.test"}, m_controller->route());
        QCoreApplication::processEvents();
    }
    void code(const std::optional<QString>& value)
    {
        m_controller->reports.onWebApprovalCode(value);
        QCoreApplication::processEvents();
    }

    // Null until the model calls the factory, and both report and code dereference it.
    ScriptedController* m_controller = nullptr;
    std::unique_ptr<PindrelModel> m_model;
};

} // namespace

TEST_F(ModelCompanionReports, ARelayDropClearsThePairingLinkAndTheCode)
{
    PindrelModel& model = makeScriptedModel();
    // Online first, since a pairing link is refused otherwise.
    report(CompanionRelayState::connected());
    model.createAndroidPairingCode();
    code(QStringLiteral("482913"));
    EXPECT_EQ(model.companionWebApprovalCode(), "482913");
    EXPECT_EQ(model.statusText(), "Pindrel Web approval code: 482913");
    EXPECT_FALSE(model.companionPairingURI().isEmpty());

    // A reconnecting state counts as connecting, not online, and drops everything tied to the lost
    // connection.
    report(CompanionRelayState::reconnecting("The relay closed the connection."));
    EXPECT_EQ(model.companionStatusText(), "Reconnecting: The relay closed the connection.");
    EXPECT_TRUE(model.isCompanionConnecting());
    EXPECT_FALSE(model.isCompanionOnline());
    EXPECT_TRUE(model.companionPairingURI().isEmpty());
    EXPECT_FALSE(model.companionPairingExpiresAt());
    EXPECT_TRUE(model.companionWebApprovalCode().isEmpty());
}

TEST_F(ModelCompanionReports, ClearingTheApprovalCodeLeavesTheStatusLine)
{
    PindrelModel& model = makeScriptedModel();
    report(CompanionRelayState::connected());
    code(QStringLiteral("123456"));
    // std::nullopt withdraws the code: the property empties, but the status line still shows the
    // last code.
    code(std::nullopt);
    EXPECT_TRUE(model.companionWebApprovalCode().isEmpty());
    EXPECT_EQ(model.statusText(), "Pindrel Web approval code: 123456");
}
