// Account sign-in against the account-service stand-in over TLS: the start and status requests, the
// states a sign-in ends in, the stored device id and account, and the safety rules (https only, for
// the service and for the page opened in the browser; verified TLS). Pauses advance a test clock.

#include "companion/relay/RelayTestSupport.h"

#include "companion/CompanionAuthClient.h"
#include "platform/Clock.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <condition_variable>

using namespace pindrel;
using namespace std::chrono_literals;
using test::Recorder;

namespace {

// These texts are compared exactly against the messages the client returns.
const QString expiredText = "Companion authorization expired.";
const QString invalidText = "Companion authorization returned an invalid response.";

class AuthClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_authority = test::TestCertificateAuthority::make(m_dir.filePath("tls"));
        ASSERT_TRUE(m_authority);
        const auto server = m_authority->issue("account", {"IP:127.0.0.1", "DNS:localhost"});
        ASSERT_TRUE(server);
        m_service = std::make_unique<test::JsonLinePeer>(
            "account-service.mjs", QStringList{"ACCOUNT_CERT=" + server->certificateFile, "ACCOUNT_KEY=" + server->keyFile});
        // Without the service, every later step would fail in a confusing way, so the test stops
        // here with a hint.
        ASSERT_TRUE(m_service->isRunning()) << "node and the npm test peers are needed (scripts/setup installs them)";
        // The base address is read from the service's info reply rather than fixed in the test.
        m_base = service({{"op", "info"}}).value("base").toString();
        m_settings = test::settingsIn(m_dir.filePath("settings.ini"));
        m_settings->setValue(CompanionSettings::accountServiceURLKey, m_base);
        // Only this extra authority lets the client verify the service's certificate; the HTTPS
        // test clears it to show that the connection is then refused.
        m_settings->setValue(CompanionSettings::extraCertificateAuthoritiesKey, m_authority->certificateFile());
    }

    // Sends one command and returns its reply; the "op" member selects what the service does.
    QJsonObject service(const QJsonObject& command) { return m_service->send(command); }

    // Each call builds a new client over the same settings and clock, so a second client shows
    // what the first one stored. The default pause records the duration and moves the manual clock
    // instead of sleeping, and it returns false once the token is cancelled so the sign-in stops.
    std::unique_ptr<CompanionAuthClient> client(CompanionAuthClient::Pause pause = {})
    {
        CompanionAuthClient::Options options;
        options.settings = m_settings;
        options.openURL = [this](const QUrl& url) { m_opened.add(url); };
        options.clock = m_clock;
        options.pause = pause ? std::move(pause) : [this](Clock::Duration duration, const CancellationToken& cancellation) {
            m_pauses.add(duration);
            m_clock->advance(duration);
            return !cancellation.isCancelled();
        };
        return std::make_unique<CompanionAuthClient>(std::move(options));
    }

    // Returns every request the service has received, in order, with path, method, content type
    // and parsed body.
    QJsonArray requests() { return service({{"op", "requests"}}).value("requests").toArray(); }
    QJsonArray requestsTo(const QString& path)
    {
        QJsonArray matching;
        for (const QJsonValue& request : requests()) {
            if (request.toObject().value("path").toString() == path)
                matching.append(request);
        }
        return matching;
    }

    // after is the number of pending status answers the service gives before it approves:
    // approve(ada, 2) gives pending, pending, then the account.
    void approve(const QJsonObject& account, int after = 0)
    {
        service({{"op", "approve"}, {"account", account}, {"after", after}});
    }

    QTemporaryDir m_dir;
    std::optional<test::TestCertificateAuthority> m_authority;
    std::unique_ptr<test::JsonLinePeer> m_service;
    QString m_base;
    std::shared_ptr<CompanionSettings> m_settings;
    // Shared with every client and advanced only by pauses, so the 300-second limit is reached
    // without real waiting.
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    Recorder<QUrl> m_opened;
    Recorder<Clock::Duration> m_pauses;
};

// The account in the service's snake_case wire form; adaAccount below is what the client should
// turn it into.
const QJsonObject ada{{"account_id", "acct-7"}, {"username", "ada"}, {"email", "ada@example.test"}};
const CompanionAccount adaAccount{"acct-7", "ada", "ada@example.test"};

} // namespace

// Trace for after = 2: one start request, then pause, pending; pause, pending; pause, authorized.
// That gives four requests and three 2-second pauses.
TEST_F(AuthClientTest, SignsInOnceTheServiceApprovesAndKeepsTheAccount)
{
    approve(ada, 2);
    const auto account = client()->authorize("pindrel_route0000000000000000");
    ASSERT_TRUE(account) << account.error().message().toStdString();
    EXPECT_EQ(*account, adaAccount);
    EXPECT_EQ(client()->persistedAccount(), adaAccount) << "a new client reads the stored account";

    // The page the service named was opened, once.
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_TRUE(m_opened.at(0).toString().startsWith(m_base + "/authorize?transaction=tx-"));

    const QJsonArray sent = requests();
    ASSERT_EQ(sent.size(), 4) << "one start, two pending answers, the approval";
    const QJsonObject start = sent.at(0).toObject();
    EXPECT_EQ(start.value("path").toString(), CompanionAuthClient::startPath);
    EXPECT_EQ(start.value("method").toString(), "POST");
    EXPECT_EQ(start.value("contentType").toString(), "application/json");
    const QJsonObject startBody = start.value("body").toObject();
    EXPECT_EQ(startBody.keys(), (QStringList{"device_id", "route", "state"}));
    EXPECT_EQ(startBody.value("route").toString(), "pindrel_route0000000000000000");
    // The device id is "mac-" followed by a lower-case hex UUID, 4 + 36 = 40 characters.
    EXPECT_TRUE(QRegularExpression("^mac-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(startBody.value("device_id").toString())
                    .hasMatch());
    // 43 characters of the URL-safe base64 alphabet without padding is enough for 32 bytes (256
    // bits / 6 bits per character, rounded up).
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(startBody.value("state").toString()).hasMatch());
    for (int i = 1; i < 4; ++i) {
        const QJsonObject status = sent.at(i).toObject();
        EXPECT_EQ(status.value("path").toString(), CompanionAuthClient::statusPath);
        EXPECT_EQ(status.value("contentType").toString(), "application/json");
        const QJsonObject body = status.value("body").toObject();
        EXPECT_EQ(body.keys(), (QStringList{"device_id", "route", "state", "transaction_id"}));
        EXPECT_EQ(body.value("state"), startBody.value("state")) << "one state for the whole sign-in";
        EXPECT_EQ(body.value("device_id"), startBody.value("device_id"));
        EXPECT_TRUE(body.value("transaction_id").toString().startsWith("tx-"));
    }
    // A pause of 2 seconds comes before every status request.
    EXPECT_EQ(m_pauses.all(), (std::vector<Clock::Duration>{2s, 2s, 2s}));
}

// The device id is written to settings on first use and reused by later clients, while the state
// is made anew for each authorize() call.
TEST_F(AuthClientTest, TheDeviceIdIsMadeOnceAndSentWithEverySignIn)
{
    approve(ada);
    ASSERT_TRUE(client()->authorize("r1"));
    ASSERT_TRUE(client()->authorize("r2"));
    const QJsonArray starts = requestsTo(CompanionAuthClient::startPath);
    ASSERT_EQ(starts.size(), 2);
    const QString first = starts.at(0).toObject().value("body").toObject().value("device_id").toString();
    EXPECT_EQ(starts.at(1).toObject().value("body").toObject().value("device_id").toString(), first);
    EXPECT_EQ(m_settings->value(CompanionAuthClient::deviceIDKey).toString(), first);
    EXPECT_NE(starts.at(0).toObject().value("body").toObject().value("state"),
              starts.at(1).toObject().value("body").toObject().value("state"))
        << "a new state for every sign-in";

    // Storing an empty id makes stableDeviceID() create a new one rather than return the empty
    // text.
    m_settings->setValue(CompanionAuthClient::deviceIDKey, "");
    const QString made = client()->stableDeviceID();
    EXPECT_TRUE(made.startsWith("mac-"));
    EXPECT_EQ(made.size(), 40);
    EXPECT_NE(made, first);
}

// The ends of a sign-in by what the status request is answered.
TEST_F(AuthClientTest, TheStatusAnswerDecidesHowTheSignInEnds)
{
    // A row with an account expects success and that account stored; otherwise it expects the
    // error kind, and either the exact message or, when the message is left empty, just some
    // non-empty text.
    struct Case {
        const char* name;
        QJsonObject command; // the service's behaviour
        std::optional<CompanionAccount> account;
        CompanionAuthError::Kind kind = CompanionAuthError::Kind::invalidResponse;
        QString message;
    };
    const auto status = [](int code, const QJsonValue& body) {
        return QJsonObject{{"op", "script"}, {"status", QJsonObject{{"status", code}, {"body", body}}}};
    };
    using K = CompanionAuthError::Kind;
    // The rows separate the kinds of failure. HTTP 500 is invalid even with a pending body. An
    // unknown status, or a known one in other letters, is rejected, but a missing status is
    // invalid. Three empty texts are a valid account, while a missing e-mail or a numeric id is
    // invalid. Text that is not JSON is a platform error.
    const std::vector<Case> cases{
        {"authorized", {{"op", "approve"}, {"account", ada}}, adaAccount, {}, {}},
        {"authorized with three empty texts", status(200, QJsonObject{{"status", "authorized"}, {"account_id", ""}, {"username", ""}, {"email", ""}}),
         CompanionAccount{"", "", ""}, {}, {}},
        {"expired", {{"op", "expire"}}, std::nullopt, K::authorizationExpired, expiredText},
        {"401: the transaction is no longer valid", {{"op", "revoke"}}, std::nullopt, K::authorizationRejected,
         "This companion authorization is no longer valid."},
        {"500", status(500, QJsonObject{{"status", "pending"}}), std::nullopt, K::invalidResponse, invalidText},
        {"an unknown status", status(200, QJsonObject{{"status", "approved"}}), std::nullopt, K::authorizationRejected,
         "Companion authorization was rejected."},
        {"a known status in other letters", status(200, QJsonObject{{"status", "Pending"}}), std::nullopt, K::authorizationRejected,
         "Companion authorization was rejected."},
        {"no status", status(200, QJsonObject{{"state", "pending"}}), std::nullopt, K::invalidResponse, invalidText},
        {"authorized without e-mail", status(200, QJsonObject{{"status", "authorized"}, {"account_id", "a"}, {"username", "u"}}),
         std::nullopt, K::invalidResponse, invalidText},
        {"authorized with a numeric account id",
         status(200, QJsonObject{{"status", "authorized"}, {"account_id", 7}, {"username", "u"}, {"email", "e"}}), std::nullopt,
         K::invalidResponse, invalidText},
        {"an array", status(200, QJsonArray{1}), std::nullopt, K::invalidResponse, invalidText},
        {"text that is not JSON", status(200, QJsonObject{{"raw", "nope"}}), std::nullopt, K::platform, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // An earlier account is stored before every row, so a failure must leave it in place and a
        // success must replace it.
        m_settings->setValue(CompanionAuthClient::accountKey, QJsonDocument(CompanionAccount{"old", "o", "o@e"}.toJSON()).toJson());
        service({{"op", "script"}});
        service(row.command);
        const auto outcome = client()->authorize("route");
        if (row.account) {
            ASSERT_TRUE(outcome) << outcome.error().message().toStdString();
            EXPECT_EQ(*outcome, *row.account);
            EXPECT_EQ(client()->persistedAccount(), *row.account);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, row.kind);
            if (!row.message.isEmpty())
                EXPECT_EQ(outcome.error().message(), row.message);
            else
                EXPECT_FALSE(outcome.error().message().isEmpty());
            EXPECT_EQ(client()->persistedAccount(), (CompanionAccount{"old", "o", "o@e"})) << "an earlier account stays";
        }
    }
}

// Nothing approves, so every status answer is pending: 300 s at one request every 2 s gives 150
// status requests, and the expiry is returned without a 151st.
TEST_F(AuthClientTest, PendingAnswersGoOnUntilTheTimeLimitThenTheSignInExpiresWithoutAnotherRequest)
{
    const auto outcome = client()->authorize("route");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CompanionAuthError::expired());
    EXPECT_EQ(outcome.error().message(), expiredText);
    EXPECT_EQ(requestsTo(CompanionAuthClient::statusPath).size(), 150) << "one every 2 s for 300 s";
    EXPECT_FALSE(client()->persistedAccount());
}

// What the start request must be answered with; every refusal happens before the browser opens.
TEST_F(AuthClientTest, OnlyAWellFormedStartAnswerWithAnHttpsPageLeadsToTheBrowser)
{
    // Scripts the service's answer to the start request only, with the given HTTP code and body.
    const auto start = [](int code, const QJsonValue& body) {
        return QJsonObject{{"op", "script"}, {"start", QJsonObject{{"status", code}, {"body", body}}}};
    };
    const QString page = m_base + "/authorize";
    // The rows cover a non-200 code, a missing or numeric transaction id, a URL that does not
    // parse, and each non-https scheme; all of them give the same invalid-response text.
    const std::vector<std::pair<const char*, QJsonObject>> cases{
        {"401", start(401, QJsonObject{{"transaction_id", "t"}, {"authorization_url", page}})},
        {"404", start(404, QJsonObject{})},
        {"500", start(500, QJsonObject{})},
        {"no transaction id", start(200, QJsonObject{{"authorization_url", page}})},
        {"a numeric transaction id", start(200, QJsonObject{{"transaction_id", 5}, {"authorization_url", page}})},
        {"an address that is not a URL", start(200, QJsonObject{{"transaction_id", "t"}, {"authorization_url", "https://[::1"}})},
        {"a plain http page", start(200, QJsonObject{{"transaction_id", "t"}, {"authorization_url", "http://127.0.0.1/authorize"}})},
        {"a file", start(200, QJsonObject{{"transaction_id", "t"}, {"authorization_url", "file:///etc/passwd"}})},
        {"a script", start(200, QJsonObject{{"transaction_id", "t"}, {"authorization_url", "javascript:alert(1)"}})},
        {"another program's scheme", start(200, QJsonObject{{"transaction_id", "t"}, {"authorization_url", "pindrel://machine/x"}})},
    };
    for (const auto& [name, command] : cases) {
        SCOPED_TRACE(name);
        service(command);
        const auto outcome = client()->authorize("route");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), invalidText);
    }
    // Across all rows, the browser was never opened and no status request was made.
    EXPECT_EQ(m_opened.size(), 0u);
    EXPECT_EQ(requestsTo(CompanionAuthClient::statusPath).size(), 0);
}

// The first pause is followed by a pending status answer; at the second pause the service is
// stopped, so the next status request fails to connect. The count of 2 pauses shows that this
// failure ends the sign-in at once.
TEST_F(AuthClientTest, AFailedStatusRequestEndsTheSignInWithItsOwnText)
{
    int paused = 0;
    auto signIn = client([&](Clock::Duration duration, const CancellationToken&) {
        m_clock->advance(duration);
        if (++paused == 2)
            m_service.reset(); // the service goes away: the next request finds no one
        return true;
    });
    const auto outcome = signIn->authorize("route");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, CompanionAuthError::Kind::platform);
    EXPECT_TRUE(outcome.error().message().contains("refused", Qt::CaseInsensitive)) << outcome.error().message().toStdString();
    EXPECT_EQ(paused, 2) << "no retry";
}

// The plain-http address is refused before any request is sent; then, with the right address but
// without the extra authority, TLS verification fails and the service records nothing.
TEST_F(AuthClientTest, TheServiceIsReachedOnlyAtAnHttpsAddressWithAVerifiedCertificate)
{
    m_settings->setValue(CompanionSettings::accountServiceURLKey, QString(m_base).replace("https:", "http:"));
    auto outcome = client()->authorize("route");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CompanionAuthError::insecureAddress());
    EXPECT_EQ(requests().size(), 0);

    m_settings->setValue(CompanionSettings::accountServiceURLKey, m_base);
    m_settings->setValue(CompanionSettings::extraCertificateAuthoritiesKey, "");
    outcome = client()->authorize("route");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, CompanionAuthError::Kind::platform);
    EXPECT_EQ(requests().size(), 0) << "nothing is said to a service whose certificate does not verify";
    EXPECT_EQ(m_opened.size(), 0u);
}

// The approval after 1000 answers never arrives in time; the custom pause reports that it is
// pausing, then blocks until the token is cancelled. The cancel therefore lands at the first
// pause, before any status request.
TEST_F(AuthClientTest, ACancelledSignInStopsAtItsPauseAndStoresNothing)
{
    approve(ada, 1000);
    CancellationSource source;
    std::mutex mutex;
    std::condition_variable changed;
    bool pausing = false;
    auto signIn = client([&](Clock::Duration, const CancellationToken& cancellation) {
        {
            std::lock_guard lock(mutex);
            pausing = true;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        // The 60-second limit only keeps a broken test from hanging forever; the predicate is what
        // ends the wait.
        changed.wait_for(lock, 60s, [&] { return cancellation.isCancelled(); });
        return !cancellation.isCancelled();
    });
    std::optional<std::expected<CompanionAccount, CompanionAuthError>> outcome;
    std::thread thread([&] { outcome = signIn->authorize("route", source.token()); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return pausing; }));
    }
    {
        // Cancelling while holding the mutex means the pause thread cannot miss the change between
        // checking its predicate and going back to sleep.
        std::lock_guard lock(mutex);
        source.cancel();
    }
    changed.notify_all();
    thread.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), CompanionAuthError::cancelled());
    EXPECT_EQ(requestsTo(CompanionAuthClient::statusPath).size(), 0);
    EXPECT_FALSE(signIn->persistedAccount());
}

// Not JSON, a missing email, an array and an empty value all read as no account; a stored object
// with an extra member still reads, since only accountID, username and email are needed.
TEST_F(AuthClientTest, StoredDataThatIsNotAnAccountReadsAsNoAccount)
{
    for (const QVariant& stored : {QVariant(QByteArray("not json")), QVariant(QByteArray(R"({"accountID":"a","username":"u"})")),
                                   QVariant(QByteArray("[]")), QVariant()}) {
        m_settings->setValue(CompanionAuthClient::accountKey, stored);
        EXPECT_FALSE(client()->persistedAccount()) << stored.toByteArray().toStdString();
    }
    m_settings->setValue(CompanionAuthClient::accountKey, QByteArray(R"({"accountID":"a","username":"u","email":"e","x":1})"));
    EXPECT_EQ(client()->persistedAccount(), (CompanionAccount{"a", "u", "e"}));
}
