// The companion controller against the relay and account stand-ins over TLS: what it reports when it
// resumes a stored sign-in, signs in, reconnects and disconnects; a disconnection that calls off a
// sign-in; pairing links; and remote clients end to end through the relay (the npm `openai` client and
// the coding-agent server SDK, authenticated with a key from the controller's key store).

#include "companion/relay/RelayTestSupport.h"
#include "companion/runtime/ExecutionTestSupport.h"
#include "companion/runtime/RuntimeTestSupport.h"

#include "companion/CompanionApiKeyStore.h"
#include "companion/CompanionController.h"
#include "harness/HarnessRunner.h"
#include "platform/Clock.h"
#include "support/ChildProcessGuard.h"
#include "workspace/WorkspaceLayout.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include <algorithm>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;
using test::Recorder;

namespace {

// One call of the controller's onState callback, kept with all three arguments. The defaulted ==
// compares state, account and route member by member, so a whole run of reports can be checked
// against an expected vector in one expectation.
struct Report {
    CompanionRelayState state;
    std::optional<CompanionAccount> account;
    QString route;
    bool operator==(const Report&) const = default;
};

// GoogleTest uses this overload to print a Report when an expectation fails. It prints the state's
// label, the account's user name or "(none)" when there is no account, and the route.
void PrintTo(const Report& report, std::ostream* out)
{
    *out << report.state.label().toStdString() << " / " << (report.account ? report.account->username.toStdString() : "(none)")
         << " / " << report.route.toStdString();
}

// The two accounts the tests sign in as. adaAnswer and bobAnswer hold the same values as the JSON
// the account service is told to approve with, so after a sign-in a report's account can be
// compared with ada or bob directly.
const CompanionAccount ada{"acct-7", "ada", "ada@example.test"};
const CompanionAccount bob{"acct-9", "bob", "bob@example.test"};
const QJsonObject adaAnswer{{"account_id", "acct-7"}, {"username", "ada"}, {"email", "ada@example.test"}};
const QJsonObject bobAnswer{{"account_id", "acct-9"}, {"username", "bob"}, {"email", "bob@example.test"}};

class CompanionControllerTest : public test::RelayServiceFixture {
protected:
    void SetUp() override
    {
        // The base fixture's setup brings up the relay and the identity; if it failed fatally,
        // stop before starting the account service on top of it.
        RelayServiceFixture::SetUp();
        if (HasFatalFailure())
            return;
        m_account = startAccountService();
        ASSERT_TRUE(m_account && m_account->isRunning());
        // The support folder lives in the test's temporary folder. WorkspaceLayout derives the
        // workspace folder from it, and makeController passes that same derived folder, so the two
        // always agree.
        m_support = m_dir.filePath("support");
        ASSERT_TRUE(QDir().mkpath(WorkspaceLayout(m_support).workspaceFolder()));
    }

    void TearDown() override
    {
        // The controller is destroyed first, while the account service and the relay are still
        // running, so whatever it closes on destruction still reaches them. The base TearDown goes
        // last because it owns the relay.
        m_controller.reset();
        m_account.reset();
        RelayServiceFixture::TearDown();
    }

    // A runner whose Codex, Claude Code and Gemini CLI are the fake harness: each replays its recorded
    // turn, or says "Partial" and goes silent when the prompt says PARTIAL.
    std::shared_ptr<HarnessRunner> fakeRunner()
    {
        HarnessRunner::Options options;
        options.killGrace = 300ms;
        options.readerGrace = 500ms;
        options.coordinator = &m_coordinator;
        // The harness script is chosen per run request. A prompt containing PARTIAL prints one
        // agent message and then stays silent. Any other prompt replays the recorded first turn
        // for the request's harness, read from the file named after HarnessKinds::rawValue of that
        // harness.
        options.processFactory = m_turns.factory([](const HarnessRunRequest& request) {
            if (request.prompt.contains(QLatin1String("PARTIAL")))
                return QStringList{"print-then-silent",
                                   R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Partial"}})"};
            return QStringList{"replay", test::recordedOutput(HarnessKinds::rawValue(request.harness) + "/turn1.stdout.jsonl")};
        });
        // The three harnesses get an executable path, so building their command needs no real CLI
        // on the machine; the process factory above decides what actually runs. Every other
        // harness gets no override.
        options.builder.executableOverride = [](HarnessKind harness) -> std::optional<QString> {
            if (harness == HarnessKind::codex || harness == HarnessKind::claude || harness == HarnessKind::gemini)
                return QStringLiteral("/bin/false");
            return std::nullopt;
        };
        return HarnessRunner::create(std::move(options));
    }

    // The controller on the stand-ins; `keychain` null: the fixture's (whose identity the relay checks).
    CompanionController& makeController(std::shared_ptr<Keychain> keychain = nullptr)
    {
        CompanionController::Options options;
        options.supportFolder = m_support;
        options.workspaceFolder = WorkspaceLayout(m_support).workspaceFolder();
        // Each report is recorded together with its route. onWebApprovalCode records every code
        // change, and a nullopt means the code was cleared.
        options.onState = [this](const CompanionRelayState& state, const std::optional<CompanionAccount>& account, const QString& route) {
            m_reports.add({state, account, route});
        };
        options.onWebApprovalCode = [this](const std::optional<QString>& code) { m_codes.add(code); };
        options.settings = m_settings;
        // An explicit keychain argument wins. Otherwise the fixture's keychain is used, and the
        // relay checks its identity.
        options.keychain = keychain ? keychain : std::shared_ptr<Keychain>(m_keychain);
        options.signIn.openURL = [this](const QUrl& url) { m_opened.add(url); };
        options.signIn.clock = m_signInClock;
        // A pause set by the test is used as given. The default pause does not sleep: it advances
        // the sign-in clock by the requested duration and returns false once the sign-in has been
        // cancelled. Sign-in polling therefore runs at once, in clock time only.
        options.signIn.pause = m_pause ? m_pause : [this](Clock::Duration duration, const CancellationToken& cancellation) {
            m_signInClock->advance(duration);
            return !cancellation.isCancelled();
        };
        options.runtime.runner = fakeRunner();
        // Ollama is pointed at a loopback port with nothing listening, so any Ollama call made
        // during a test cannot reach a real server.
        options.runtime.ollamaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        // The relay client gets its own manual clock, so a reconnection delay passes only when a
        // test advances m_relayClock.
        options.relayClock = m_relayClock;
        options.configureHandheldHost = [this](const QString& support, const QString& workspace) {
            m_handheld.add(support + "|" + workspace);
        };
        // The name is read each time the controller asks for it, so a test can set m_machineName
        // before making or using the controller.
        options.machineName = [this] { return m_machineName; };
        m_controller = std::make_unique<CompanionController>(std::move(options));
        return *m_controller;
    }

    // Asks the account service to approve the next sign-in with this account JSON. The value of
    // after is passed to the service unchanged.
    void approve(const QJsonObject& account, int after = 0)
    {
        m_account->send({{"op", "approve"}, {"account", account}, {"after", after}});
    }
    void storeAccount(const CompanionAccount& account)
    {
        // Stores the account as compact JSON under the auth client's account key. This is the
        // stored sign-in that startPersisted picks up.
        m_settings->setValue(CompanionAuthClient::accountKey, QJsonDocument(account.toJSON()).toJson(QJsonDocument::Compact));
    }
    // value() presumes the fixture's identity has a route. That holds for the fixture keychain,
    // but not for the unwritable keychain in WithoutAnIdentityNothingConnectsAndNoSignInIsTried,
    // which checks its empty routes literally instead.
    QString route() const { return m_identity->route().value(); }
    Report report(CompanionRelayState state, std::optional<CompanionAccount> account) const
    {
        return {std::move(state), std::move(account), route()};
    }
    // The user names of the "register" frames the relay received.
    QStringList registeredNames(int count)
    {
        QStringList names;
        for (const QJsonValue& record : framesFromDevice(count, "register"))
            names.append(record.toObject().value("frame").toObject().value("username").toString());
        return names;
    }

    QString m_support;
    std::unique_ptr<test::JsonLinePeer> m_account;
    WorkspaceWriterCoordinator m_coordinator;
    test::FakeHarnessTurns m_turns;
    std::shared_ptr<ManualClock> m_signInClock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualClock> m_relayClock = std::make_shared<ManualClock>();
    // Empty by default; makeController then installs the clock-advancing pause. A test sets this
    // field before calling makeController to take control of the waits.
    CompanionAuthClient::Pause m_pause;
    QString m_machineName = "Desk";
    Recorder<Report> m_reports;
    Recorder<std::optional<QString>> m_codes;
    Recorder<QUrl> m_opened;
    Recorder<QString> m_handheld;
    std::unique_ptr<CompanionController> m_controller;
};

} // namespace

TEST_F(CompanionControllerTest, ConstructionConfiguresTheHandheldHostAndNeitherSignsInNorConnects)
{
    makeController();
    // Constructing the controller does exactly one thing the test can see: it calls
    // configureHandheldHost once with the support and workspace folders. It reports nothing, opens
    // no relay connection and sends no request to the account service.
    EXPECT_EQ(m_handheld.all(), (std::vector<QString>{m_support + "|" + WorkspaceLayout(m_support).workspaceFolder()}));
    EXPECT_EQ(m_controller->route(), route());
    EXPECT_EQ(m_reports.size(), 0u);
    EXPECT_EQ(connectionsSeen(), 0);
    EXPECT_TRUE(m_account->send({{"op", "requests"}}).value("requests").toArray().isEmpty());
}

TEST_F(CompanionControllerTest, StartUpWithoutAStoredAccountReportsStoppedOnce)
{
    makeController().startPersisted();
    // With nothing stored there is exactly one report, stopped with no account, and the controller
    // never tries to connect.
    EXPECT_EQ(m_reports.all(), (std::vector<Report>{report(CompanionRelayState::stopped(), std::nullopt)}));
    EXPECT_EQ(connectionsSeen(), 0);
}

TEST_F(CompanionControllerTest, StartUpWithAStoredAccountConnectsWithIt)
{
    storeAccount(ada);
    makeController().startPersisted();
    // The expected sequence with a stored account is connecting, stopped, connecting, connected,
    // all carrying ada. The relay then sees exactly one registration, and it is under ada's name.
    ASSERT_TRUE(m_reports.waitFor(4));
    EXPECT_EQ(m_reports.all(), (std::vector<Report>{report(CompanionRelayState::connecting(), ada),
                                                    report(CompanionRelayState::stopped(), ada),
                                                    report(CompanionRelayState::connecting(), ada),
                                                    report(CompanionRelayState::connected(), ada)}));
    EXPECT_EQ(registeredNames(1), QStringList{"ada"});
}

TEST_F(CompanionControllerTest, WithoutAnIdentityNothingConnectsAndNoSignInIsTried)
{
    // A keychain whose folder cannot be made: the device key can be neither read nor created.
    QFile blocker(m_dir.filePath("blocker"));
    // blocker is an ordinary file, so "blocker/keychain" would need a folder inside a file. That
    // folder can never be created.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    storeAccount(ada);
    CompanionController& controller = makeController(std::make_shared<FileKeychain>(m_dir.filePath("blocker/keychain")));
    // Without a device key there is no route, so route() is empty from construction on.
    EXPECT_EQ(controller.route(), "");

    controller.startPersisted();
    controller.authorizeAndConnect();
    // The stored account is never read: startPersisted reports stopped with no account, and
    // authorizeAndConnect fails at once with the identity message. No request reaches the account
    // service and no connection reaches the relay.
    EXPECT_EQ(m_reports.all(), (std::vector<Report>{{CompanionRelayState::stopped(), std::nullopt, ""},
                                                    {CompanionRelayState::failed("Companion identity is unavailable."), std::nullopt, ""}}));
    EXPECT_TRUE(m_account->send({{"op", "requests"}}).value("requests").toArray().isEmpty());
    EXPECT_EQ(connectionsSeen(), 0);
    const auto invitation = controller.createAndroidPairingInvitation();
    ASSERT_FALSE(invitation);
    // Pairing needs the route too, so the invitation fails with invalidRequest.
    EXPECT_EQ(invitation.error().kind, CompanionPairingError::Kind::invalidRequest);
}

TEST_F(CompanionControllerTest, ASignInConnectsWithTheNewAccount)
{
    approve(adaAnswer, 1);
    makeController().authorizeAndConnect();
    // The sign-in itself reports connecting with no account first. The next four reports follow
    // the same sequence as a stored sign-in, all with ada.
    ASSERT_TRUE(m_reports.waitFor(5));
    EXPECT_EQ(m_reports.all(), (std::vector<Report>{report(CompanionRelayState::connecting(), std::nullopt),
                                                    report(CompanionRelayState::connecting(), ada),
                                                    report(CompanionRelayState::stopped(), ada),
                                                    report(CompanionRelayState::connecting(), ada),
                                                    report(CompanionRelayState::connected(), ada)}));
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_EQ(m_opened.at(0).scheme(), "https");
    // The approved account is now persisted, so a later startPersisted would use it.
    EXPECT_EQ(m_controller->authClient().persistedAccount(), ada);
    // The first request the account service received carries this computer's route in its body.
    const QJsonObject start = m_account->send({{"op", "requests"}}).value("requests").toArray().at(0).toObject();
    EXPECT_EQ(start.value("body").toObject().value("route").toString(), route());
}

TEST_F(CompanionControllerTest, ARejectedSignInReportsItsTextAndLeavesTheRelayAsItWas)
{
    storeAccount(ada);
    makeController().startPersisted();
    ASSERT_TRUE(m_reports.waitFor(4));
    // After revoke, the next sign-in against the account service is turned down.
    m_account->send({{"op", "revoke"}});
    m_controller->authorizeAndConnect();
    ASSERT_TRUE(m_reports.waitFor(6));
    // Reports 0–3 are the stored sign-in. The new attempt adds connecting with no account, then
    // failed with the service's text, and nothing more.
    EXPECT_EQ(m_reports.at(4), report(CompanionRelayState::connecting(), std::nullopt));
    EXPECT_EQ(m_reports.at(5), report(CompanionRelayState::failed("This companion authorization is no longer valid."), std::nullopt));
    // The relay of the stored account still serves.
    EXPECT_EQ(connectionsSeen(), 1);
    // A null "closed" member means the relay's one connection is still open, so the rejected
    // sign-in did not touch the running relay client.
    EXPECT_TRUE(relay({{"op", "state"}}).value("connections").toArray().at(0).toObject().value("closed").isNull());
}

TEST_F(CompanionControllerTest, DisconnectingStopsTheRelayClearsTheCodeAndReportsTheStoredAccount)
{
    storeAccount(ada);
    makeController().startPersisted();
    ASSERT_TRUE(m_reports.waitFor(4));
    m_controller->disconnect();
    // 1001 is the WebSocket "going away" close code, and the relay records it for its first
    // connection.
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
    const std::vector<Report> reports = m_reports.all();
    EXPECT_EQ(std::vector<Report>(reports.begin() + 4, reports.end()),
              (std::vector<Report>{report(CompanionRelayState::stopped(), ada), report(CompanionRelayState::stopped(), ada)}));
    EXPECT_EQ(m_codes.all(), (std::vector<std::optional<QString>>{std::nullopt}));

    m_controller->disconnect();
    // The relay client is already stopped, so the second disconnect adds only the controller's
    // report (6 + 1 = 7) and clears the code again.
    EXPECT_EQ(m_reports.size(), 7u) << "only the controller's own report the second time";
    EXPECT_EQ(m_reports.last(), report(CompanionRelayState::stopped(), ada));
    EXPECT_EQ(m_codes.size(), 2u);
    // Even ten minutes of relay clock bring no reconnection after a disconnect.
    m_relayClock->advance(600s);
    EXPECT_EQ(connectionsSeen(), 1);
}

TEST_F(CompanionControllerTest, ASecondStartStopsTheFirstClientWhoseReportCarriesItsOwnAccount)
{
    storeAccount(ada);
    makeController().startPersisted();
    ASSERT_TRUE(m_reports.waitFor(4));
    approve(bobAnswer);
    m_controller->authorizeAndConnect();
    // Four reports for ada's start, then six for bob's sign-in, ten in total.
    ASSERT_TRUE(m_reports.waitFor(10));
    const std::vector<Report> reports = m_reports.all();
    // The new sign-in reports connecting with no account. Then ada's client reports stopped under
    // ada, and bob's client goes through connecting, stopped, connecting and connected under bob.
    EXPECT_EQ(std::vector<Report>(reports.begin() + 4, reports.end()),
              (std::vector<Report>{report(CompanionRelayState::connecting(), std::nullopt),
                                   report(CompanionRelayState::stopped(), ada),
                                   report(CompanionRelayState::connecting(), bob),
                                   report(CompanionRelayState::stopped(), bob),
                                   report(CompanionRelayState::connecting(), bob),
                                   report(CompanionRelayState::connected(), bob)}));
    // Ada's connection was closed with 1001, and the relay saw a registration for each account in
    // turn.
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
    EXPECT_EQ(registeredNames(2), (QStringList{"ada", "bob"}));
}

TEST_F(CompanionControllerTest, DisconnectingCallsOffASignInStillWaitingSoItNeverConnects)
{
    // The sign-in's pause waits until its sign-in is called off (at most 60 s); shared with the
    // sign-in's thread, which may outlive the test's own frame.
    struct Gate {
        // The mutex guards pauses and ended. changed wakes both the test thread and the sign-in
        // thread.
        std::mutex mutex;
        std::condition_variable changed;
        int pauses = 0;
        std::optional<bool> ended; // what the pause returned
    };
    // The gate is held in a shared_ptr that the pause captures, so the sign-in thread can still
    // reach it after the test's frame has ended.
    auto gate = std::make_shared<Gate>();
    m_pause = [gate](Clock::Duration, const CancellationToken& cancellation) {
        std::unique_lock lock(gate->mutex);
        ++gate->pauses;
        gate->changed.notify_all();
        // The pause sleeps until its cancellation is set or 60 s pass. It then records true,
        // meaning keep going, only when it was not cancelled.
        gate->changed.wait_for(lock, 60s, [&] { return cancellation.isCancelled(); });
        gate->ended = !cancellation.isCancelled();
        gate->changed.notify_all();
        return *gate->ended;
    };
    approve(adaAnswer);
    makeController().authorizeAndConnect();
    {
        std::unique_lock lock(gate->mutex);
        // Waits until the sign-in has reached its first pause, so the disconnect below lands while
        // the sign-in is still waiting.
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->pauses == 1; }));
    }
    m_controller->disconnect();
    {
        std::unique_lock lock(gate->mutex);
        // Cancellation does not signal this condition variable by itself, so the test wakes the
        // waiting pause here to make it recheck its cancellation.
        gate->changed.notify_all();
        ASSERT_TRUE(gate->changed.wait_for(lock, 90s, [&] { return gate->ended.has_value(); }));
        EXPECT_EQ(gate->ended, false) << "the disconnection called the waiting sign-in off";
    }
    // The sign-in asks nothing more and connects nothing, although the service approved.
    EXPECT_EQ(m_reports.all(), (std::vector<Report>{report(CompanionRelayState::connecting(), std::nullopt),
                                                    report(CompanionRelayState::stopped(), std::nullopt)}));
    EXPECT_EQ(connectionsSeen(), 0);
    QJsonArray statusRequests;
    // Keeps only the requests sent to the status path. None may exist, because the sign-in was
    // called off at its first pause, before it could ask for the approval status.
    for (const QJsonValue& request : m_account->send({{"op", "requests"}}).value("requests").toArray())
        if (request.toObject().value("path").toString() == CompanionAuthClient::statusPath)
            statusRequests.append(request);
    EXPECT_TRUE(statusRequests.isEmpty());
}

TEST_F(CompanionControllerTest, PairingLinksCarryTheRouteAndTheComputersName)
{
    // Each row gives the computer name and the name expected in the link. A name that is empty or
    // only spaces becomes "Pindrel Mac".
    for (const auto& [name, expected] : std::vector<std::pair<QString, QString>>{{"Desk", "Desk"}, {"", "Pindrel Mac"}, {"  ", "Pindrel Mac"}}) {
        m_machineName = name;
        // Each row makes a new controller, which replaces the one before in m_controller.
        CompanionController& controller = makeController();
        const auto invitation = controller.createAndroidPairingInvitation();
        ASSERT_TRUE(invitation);
        const QUrlQuery query(QUrl(invitation->uri));
        EXPECT_EQ(query.queryItemValue("route"), route());
        // FullyDecoded makes a percent-encoded name compare as plain text, spaces included.
        EXPECT_EQ(query.queryItemValue("name", QUrl::FullyDecoded), expected);
    }
}

// --- Remote clients through the relay.

class RemoteClientsThroughTheRelay : public CompanionControllerTest {
protected:
    void SetUp() override
    {
        // Every remote-client test starts from ada connected through the relay (report 3 online).
        // It then creates a key in the controller's key store, and the key's token is what the
        // clients send.
        CompanionControllerTest::SetUp();
        if (HasFatalFailure())
            return;
        storeAccount(ada);
        makeController().startPersisted();
        ASSERT_TRUE(m_reports.waitFor(4));
        ASSERT_EQ(m_reports.at(3).state, CompanionRelayState::connected());
        const auto created = m_controller->apiKeyStore()->create();
        ASSERT_TRUE(created);
        m_key = created->token;
    }
    void TearDown() override
    {
        // The client processes end first, before the base TearDown destroys the controller and the
        // services.
        m_clients.clear();
        CompanionControllerTest::TearDown();
    }

    test::JsonLinePeer& openai(const QString& key)
    {
        // Runs the Node openai client script with the relay bridge's /v1 as its base URL and the
        // given key, both passed as environment variables.
        m_clients.push_back(std::make_unique<test::JsonLinePeer>(
            "openai-client.mjs", QStringList{"OPENAI_BASE_URL=" + m_bridgeURL + "/v1", "OPENAI_API_KEY=" + key}));
        return *m_clients.back();
    }

    // Waits (at most 10 s) until no process is left but the peers of the test.
    bool onlyThePeersRun() const
    {
        // The processes expected to be left are the relay, the account service and every client
        // started. A harness process still running makes the sorted lists differ.
        std::vector<pid_t> peers{m_relay->pid(), m_account->pid()};
        for (const auto& client : m_clients)
            peers.push_back(client->pid());
        std::sort(peers.begin(), peers.end());
        // 1000 tries 10 ms apart give the bound of about 10 s.
        for (int i = 0; i < 1000; ++i) {
            std::vector<pid_t> live = test::liveChildren();
            std::sort(live.begin(), live.end());
            if (live == peers)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    QString m_key;
    std::vector<std::unique_ptr<test::JsonLinePeer>> m_clients;
};

QJsonObject chatParams(const QString& prompt)
{
    // Each chat asks for model "codex" with one user message, so a turn runs the fake Codex
    // harness.
    return {{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", prompt}}}}};
}

TEST_F(RemoteClientsThroughTheRelay, TheOpenAIClientListsModelsAndStreamsAChatCompletion)
{
    test::JsonLinePeer& client = openai(m_key);
    const QJsonObject models = client.send({{"operation", "models"}});
    ASSERT_FALSE(models.contains("error")) << QJsonDocument(models).toJson().toStdString();
    QStringList ids;
    for (const QJsonValue& model : models.value("data").toArray())
        ids.append(model.toObject().value("id").toString());
    // The listing must include p-agent-auto, and the full list is printed if it does not.
    EXPECT_TRUE(ids.contains("p-agent-auto")) << ids.join(", ").toStdString();

    const QJsonObject streamed = client.send({{"operation", "chat-stream"}, {"params", chatParams("Make a page.")}}, 120s);
    ASSERT_FALSE(streamed.contains("error")) << QJsonDocument(streamed).toJson().toStdString();
    const QJsonArray chunks = streamed.value("chunks").toArray();
    // A streamed answer must arrive in at least two chunks. The delta contents joined together
    // must be non-empty, and the last chunk must finish with "stop".
    ASSERT_GE(chunks.size(), 2);
    QString text;
    for (const QJsonValue& chunk : chunks)
        text += chunk.toObject().value("choices").toArray().at(0).toObject().value("delta").toObject().value("content").toString();
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(chunks.last().toObject().value("choices").toArray().at(0).toObject().value("finish_reason").toString(), "stop");
    // The answer went out started, in chunks and ended.
    EXPECT_FALSE(framesFromDevice(1, "http.response.end").isEmpty());
    // After the turn no harness process is left running.
    EXPECT_TRUE(onlyThePeersRun());
}

TEST_F(RemoteClientsThroughTheRelay, AWrongKeyIsRefused)
{
    // A key that is not in the store.
    test::JsonLinePeer& client = openai("ovrane_notakeynotakeynotakeynotakey");
    const QJsonObject refused = client.send({{"operation", "models"}});
    const QJsonObject error = refused.value("error").toObject();
    // The refusal arrives as an HTTP 401 with type invalid_api_key, and no harness turn was ever
    // started.
    EXPECT_EQ(error.value("status").toInt(), 401) << QJsonDocument(refused).toJson().toStdString();
    EXPECT_TRUE(error.value("message").toString().contains("invalid_api_key")) << error.value("message").toString().toStdString();
    EXPECT_EQ(error.value("type").toString(), "invalid_api_key");
    EXPECT_TRUE(m_turns.requests().empty());
}

TEST_F(RemoteClientsThroughTheRelay, AClientThatLeavesAStreamStopsItsHarness)
{
    test::JsonLinePeer& client = openai(m_key);
    // The client aborts the stream after seeing part of it. The PARTIAL prompt makes the harness
    // print "Partial" and then go silent.
    const QJsonObject seen = client.send({{"operation", "chat-stream-abort"}, {"params", chatParams("PARTIAL")}}, 120s);
    ASSERT_FALSE(seen.contains("error")) << QJsonDocument(seen).toJson().toStdString();
    // The relay told the device, and the harness (silent for 30 s otherwise) went with the request.
    ASSERT_EQ(m_turns.requests().size(), 1u);
    // Only one turn ran, and its process is gone within the 10 s check, so it ended with the
    // request instead of staying silent. The relay still holds one connection.
    EXPECT_TRUE(onlyThePeersRun());
    EXPECT_EQ(relay({{"op", "state"}}).value("connections").toArray().size(), 1) << "the connection stays";
}

TEST_F(RemoteClientsThroughTheRelay, TheAgentSDKRunsASessionPrompt)
{
    // Runs the agent SDK client against the bridge's /opencode, with the key sent as an x-api-key
    // header given as compact JSON.
    m_clients.push_back(std::make_unique<test::JsonLinePeer>(
        "agent-sdk-client.mjs", QStringList{"AGENT_BASE_URL=" + m_bridgeURL + "/opencode",
                                            "AGENT_HEADERS=" + QString::fromUtf8(QJsonDocument(QJsonObject{{"x-api-key", m_key}}).toJson(QJsonDocument::Compact))}));
    test::JsonLinePeer& sdk = *m_clients.back();
    // Each call runs one SDK method on the client named "v1", with up to 120 s allowed for an
    // answer.
    const auto call = [&](const QString& method, const QJsonObject& args) {
        return sdk.send({{"op", "call"}, {"client", "v1"}, {"method", method}, {"args", args}}, 120s);
    };
    // A session is created first, and its id is the path parameter of the prompt call.
    const QJsonObject created = call("session.create", {{"body", QJsonObject{{"title", "Through the relay"}}}});
    ASSERT_EQ(created.value("status").toInt(), 200) << QJsonDocument(created).toJson().toStdString();
    const QString id = created.value("data").toObject().value("id").toString();
    const QJsonObject answer =
        call("session.prompt", {{"path", QJsonObject{{"id", id}}},
                                {"body", QJsonObject{{"parts", QJsonArray{QJsonObject{{"type", "text"}, {"text", "Make a page."}}}},
                                                     {"model", QJsonObject{{"providerID", "pindrel"}, {"modelID", "codex"}}}}}});
    // The prompt is answered by an assistant message after exactly one harness turn, and that
    // turn's prompt contains the user's text.
    ASSERT_EQ(answer.value("status").toInt(), 200) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(answer.value("data").toObject().value("info").toObject().value("role").toString(), "assistant");
    ASSERT_EQ(m_turns.requests().size(), 1u);
    EXPECT_TRUE(m_turns.requests().front().prompt.contains("Make a page."));

    // Without the key the same API is refused.
    m_clients.push_back(std::make_unique<test::JsonLinePeer>("agent-sdk-client.mjs",
                                                             QStringList{"AGENT_BASE_URL=" + m_bridgeURL + "/opencode"}));
    // The second SDK client has no header, and even session.list is refused with 401.
    const QJsonObject refused = m_clients.back()->send({{"op", "call"}, {"client", "v1"}, {"method", "session.list"}, {"args", QJsonObject()}});
    EXPECT_EQ(refused.value("status").toInt(), 401) << QJsonDocument(refused).toJson().toStdString();
}
