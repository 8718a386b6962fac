// The handheld stand-in (node) against the whole gateway: the TLS transport on 127.0.0.1, the PSP
// service behind it, and its runs on the real harness runner and sandbox with the stand-in harness.
#include "PSPHandheld.h"
#include "PSPServiceFixture.h"

#include "psp/PSPTransport.h"
#include "support/TestPaths.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include <condition_variable>
#include <mutex>

using namespace pindrel;
using namespace std::chrono_literals;
using test::PSPHandheld;
using test::PSPServiceFixture;

namespace {

// Each test gets a PSPService with two routes, claude and hermes, whose runs go through a real
// HarnessRunner. The TLS PSPTransport on a loopback port passes every request to that service, and
// a node handheld process talks to the transport over HTTPS. The mutex, the condition variable and
// m_state carry the transport's state text from its callback to SetUp.
class PSPHandheldOverTLS : public PSPServiceFixture {
protected:
    void SetUp() override
    {
        PSPServiceFixture::SetUp();
        HarnessRunner::Options runnerOptions;
        runnerOptions.killGrace = 300ms;
        const QString harness = test::fixturePath("psp/psp-harness");
        // Whatever HarnessKind is asked for, the builder launches the fixture harness, so claude
        // and hermes runs execute the same program inside the built pindrel-sandbox, with the
        // fixture's support folder as home.
        runnerOptions.builder.executableOverride = [harness](HarnessKind) { return std::optional<QString>(harness); };
        runnerOptions.builder.sandboxExecutable = test::builtProgram("pindrel-sandbox");
        runnerOptions.builder.homeFolder = m_supportPath;
        m_runner = HarnessRunner::create(runnerOptions);
        m_service = makeService(options({AIModelOption{HarnessKind::claude, std::nullopt, "Harness default", "anthropic", "", true},
                                         AIModelOption{HarnessKind::hermes, std::nullopt, "Harness default", "hermes", "", true}}));

        // The transport holds only a weak pointer. Once m_service is reset, lock() fails and a
        // late request is neither handled nor answered by this lambda, and the transport never
        // keeps the service alive.
        std::weak_ptr<PSPService> service = m_service;
        m_transport = std::make_unique<PSPTransport>(m_supportPath, [service](const CompanionHTTPRequest& request, const QString& peer,
                                                                              PSPTransport::Responder respond) {
            if (auto live = service.lock())
                live->handle(request, peer, std::move(respond));
        });
        // The callback stores the newest state text under the mutex and wakes SetUp, which waits
        // on the same condition variable. Without notify_all, that wait would run its full 60
        // seconds.
        m_transport->setOnState([this](const QString& text) {
            std::lock_guard lock(m_mutex);
            m_state = text;
            m_stateChanged.notify_all();
        });
        // Another test program may hold a port for a moment: try a few.
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            // The search starts at a random port in 20000..49999, because bounded(30000) yields
            // 0..29999; a draw of 11234 gives a start of 31234. If the search or the start fails,
            // an ASSERT ends SetUp.
            const auto port = PSPTransport::availablePort("127.0.0.1", uint16_t(20000 + QRandomGenerator::global()->bounded(30000)));
            ASSERT_TRUE(port.has_value());
            ASSERT_TRUE(m_transport->start("127.0.0.1", *port).has_value());
            std::unique_lock lock(m_mutex);
            m_stateChanged.wait_for(lock, 60s, [&] { return !m_state.isEmpty(); });
            if (m_state == QString("Ready · 127.0.0.1:%1 · TLS").arg(*port))
                m_port = *port;
            // Cleared so that the next attempt waits for a fresh state instead of matching the
            // text left over from this one.
            m_state.clear();
        }
        ASSERT_NE(m_port, 0) << "the gateway did not start";
        // The handheld gets the https URL of the port that reported ready, and the transport's own
        // certificate file as the only CA it trusts.
        m_handheld = std::make_unique<PSPHandheld>(QString("https://127.0.0.1:%1").arg(m_port), m_transport->certificatePath());
        ASSERT_TRUE(m_handheld->isRunning());
    }

    void TearDown() override
    {
        // Torn down in reverse order of use: the handheld process stops before the transport it
        // talks to, and the transport before the service its handler reaches.
        m_handheld.reset();
        m_transport.reset();
        m_service.reset();
    }

    // Pairs the handheld, the host approving the code it shows.
    QString pair(const QString& name = "Lounge PSP")
    {
        // Repeats the pairing flow of the first test with a fixed secret: start, host approval of
        // "pair:<id>", then a confirmation with wait set. Failures are EXPECTs, so the caller
        // carries on and still gets the id back.
        const QString secret = "secret-of-the-handheld-0001";
        const QJsonObject started = m_handheld->send({{"op", "pairStart"}, {"name", name}, {"secret", secret}});
        EXPECT_EQ(started["status"].toInt(), 202);
        const QString id = started["json"]["id"].toString();
        m_service->decide("pair:" + id, true);
        const QJsonObject paired = m_handheld->send({{"op", "pairConfirm"}, {"id", id}, {"secret", secret}, {"wait", true}});
        EXPECT_EQ(paired["status"].toInt(), 200);
        return id;
    }

    QJsonObject follow(const QString& runID, qint64 cursor = 0)
    {
        // Follow allows 120 seconds, twice the default limit of send, because tests read the run's
        // final state and its events from this one answer.
        return m_handheld->send({{"op", "follow"}, {"runId", runID}, {"cursor", cursor}}, 120s);
    }

    std::shared_ptr<PSPService> m_service;
    std::unique_ptr<PSPTransport> m_transport;
    std::unique_ptr<PSPHandheld> m_handheld;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_stateChanged;
    QString m_state;
};

// Flattens events into "kind: text" strings so tests can compare them with first(), last() and
// contains(). A missing field contributes an empty string.
QStringList texts(const QJsonArray& events)
{
    QStringList list;
    for (const QJsonValue& event : events)
        list.append(event["kind"].toString() + ": " + event["text"].toString());
    return list;
}

} // namespace

// One handheld session from end to end: pairing, an idempotent conversation, an approved run read
// through follow, a cancellation the host approves, and revocation through the handheld's own
// token.
TEST_F(PSPHandheldOverTLS, PairsChatsCancelsAndIsRevoked)
{
    // Pairing: the handheld shows a code, the host sees the same code and approves it.
    const QString secret = "secret-of-the-handheld-0001";
    const QJsonObject started = m_handheld->send({{"op", "pairStart"}, {"name", "Lounge PSP"}, {"secret", secret}});
    ASSERT_EQ(started["status"].toInt(), 202);
    const QString pairID = started["json"]["id"].toString();
    const QString code = started["json"]["code"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9]{6}$").match(code).hasMatch()) << code.toStdString();
    EXPECT_EQ(started["json"]["label"], "Approve pairing on the Mac");
    EXPECT_EQ(started["json"]["expiresIn"], 120);
    EXPECT_EQ(m_service->notices(), (QList<PSPHostNotice>{{"pair:" + pairID, "Pair Lounge PSP · " + code,
                                                           "Compare this code with the PSP, then approve. Expires in two minutes."}}));
    // Confirming without the wait flag before the host decides answers at once with 202 and state
    // waiting_approval, not with a token.
    const QJsonObject early = m_handheld->send({{"op", "pairConfirm"}, {"id", pairID}, {"secret", secret}});
    EXPECT_EQ(early["status"].toInt(), 202);
    EXPECT_EQ(early["json"]["state"], "waiting_approval");

    m_service->decide("pair:" + pairID, true);
    const QJsonObject paired = m_handheld->send({{"op", "pairConfirm"}, {"id", pairID}, {"secret", secret}, {"wait", true}});
    ASSERT_EQ(paired["status"].toInt(), 200);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(paired["json"]["token"].toString()).hasMatch());
    EXPECT_EQ(paired["json"]["label"], "Paired");
    EXPECT_EQ(paired["json"]["expiresIn"], 2592000);
    EXPECT_EQ(m_service->devices(), (QList<std::pair<QString, QString>>{{pairID, "Lounge PSP"}}));
    EXPECT_TRUE(m_service->notices().isEmpty());
    EXPECT_EQ(m_handheld->send({{"op", "pairConfirm"}, {"id", pairID}, {"secret", secret}})["status"].toInt(), 401)
        << "the token is handed out once";

    // A conversation, made once for its request id.
    const QJsonObject body{{"routeId", "claude"}, {"requestId", "conversation-request-01"}, {"label", "Snake"}};
    const QJsonObject created = m_handheld->request("POST", "/psp/v1/conversations", body);
    ASSERT_EQ(created["status"].toInt(), 201);
    const QString conversationID = created["json"]["id"].toString();
    // The same body with the same requestId answers 200 with the id already made, where the first
    // request answered 201.
    const QJsonObject repeated = m_handheld->request("POST", "/psp/v1/conversations", body);
    EXPECT_EQ(repeated["status"].toInt(), 200);
    EXPECT_EQ(repeated["json"]["id"], conversationID);

    // A prompt waits for the host, runs, and is read back by cursor.
    const QJsonObject prompt = m_handheld->request("POST", "/psp/v1/conversations/" + conversationID + "/messages",
                                                   QJsonObject{{"text", "PSP-REPLAY-CLAUDE"}, {"requestId", "prompt-request-0001"}});
    ASSERT_EQ(prompt["status"].toInt(), 202);
    EXPECT_EQ(prompt["json"]["state"], "waiting_approval");
    EXPECT_EQ(prompt["json"]["label"], "Waiting for host approval");
    const QString runID = prompt["json"]["id"].toString();
    EXPECT_EQ(m_service->notices(), (QList<PSPHostNotice>{{"run:" + runID, "Run PSP prompt", "PSP-REPLAY-CLAUDE"}}));
    m_service->decide("run:" + runID, true);
    // The host approves before follow starts. The first event is still the waiting phase that was
    // recorded before approval.
    const QJsonObject done = follow(runID);
    ASSERT_EQ(done["state"], "completed") << QJsonDocument(done).toJson().toStdString();
    const QStringList events = texts(done["events"].toArray());
    EXPECT_EQ(events.first(), "phase: Waiting for approval on the Mac");
    EXPECT_TRUE(events.contains("phase: Thinking · Claude Code"));
    EXPECT_TRUE(events.contains("tool: Write · completed")) << events.join("\n").toStdString();
    EXPECT_EQ(events.last(), "phase: Completed");
    EXPECT_EQ(done["snapshot"], "Done.");
    EXPECT_EQ(done["resets"], 0);
    // The cursor equals the number of events. Since seqs start at 1, no event was skipped or
    // repeated.
    EXPECT_EQ(done["events"].toArray().size(), done["cursor"].toInt()) << "every event, each once, in order";

    // The next prompt resumes the harness's session; the handheld asks to cancel it while it runs.
    const QJsonObject slow = m_handheld->request("POST", "/psp/v1/conversations/" + conversationID + "/messages",
                                                 QJsonObject{{"text", "PSP-SLOW"}, {"requestId", "prompt-request-0002"}});
    ASSERT_EQ(slow["status"].toInt(), 202);
    const QString slowID = slow["json"]["id"].toString();
    m_service->decide("run:" + slowID, true);
    // Waiting until the service reports running matters. A cancel sent while a run still waits for
    // approval withdraws it at once, while here the host has to approve the cancellation.
    ASSERT_TRUE(waitForRunState(*m_service, slowID, "running"));
    const QJsonObject cancel = m_handheld->request("POST", "/psp/v1/runs/" + slowID + "/cancel");
    EXPECT_EQ(cancel["status"].toInt(), 202);
    EXPECT_EQ(cancel["json"]["state"], "running") << "the host has to agree first";
    EXPECT_EQ(cancel["json"]["label"], "Cancellation requested");
    EXPECT_EQ(m_service->notices(), (QList<PSPHostNotice>{{"run:" + slowID, "Cancel PSP run", "PSP-SLOW"}}));
    // This second decision on the same "run:" key answers the pending cancellation, not the run
    // itself, which was approved earlier.
    m_service->decide("run:" + slowID, true);
    const QJsonObject cancelled = follow(slowID);
    EXPECT_EQ(cancelled["state"], "cancelled");
    EXPECT_EQ(cancelled["label"], "Harness run cancelled.");
    EXPECT_TRUE(m_service->notices().isEmpty());

    // The handheld withdraws itself; its token is worthless afterwards.
    const QJsonObject revoked = m_handheld->request("POST", "/psp/v1/pair/revoke");
    // The revoke request carries the handheld's own token. Afterwards the same token is refused
    // with 401 UNPAIRED, and the device list is empty.
    EXPECT_EQ(revoked["status"].toInt(), 200);
    EXPECT_EQ(revoked["json"], QJsonObject({{"label", "Device revoked"}}));
    const QJsonObject refused = m_handheld->request("GET", "/psp/v1/conversations");
    EXPECT_EQ(refused["status"].toInt(), 401);
    EXPECT_EQ(refused["json"], QJsonObject({{"error", "UNPAIRED"}, {"label", "UNPAIRED"}}));
    EXPECT_TRUE(m_service->devices().isEmpty());
}

// Each refusal is checked in the status and in the JSON body the handheld receives over TLS, where
// error and label both carry the code.
TEST_F(PSPHandheldOverTLS, RefusalsReachTheHandheldAsTheirCodes)
{
    pair();
    const QJsonObject made = m_handheld->request("POST", "/psp/v1/conversations",
                                                 QJsonObject{{"routeId", "hermes"}, {"requestId", "conversation-request-01"}});
    const QString conversationID = made["json"]["id"].toString();
    const QString messages = "/psp/v1/conversations/" + conversationID + "/messages";
    struct Case {
        const char* name;
        QString method;
        QString path;
        QJsonValue body;
        std::optional<QString> token;
        int status;
        QString code; // empty: not an error
    };
    // Sixty-four hex characters, the length of a real token, but matching no paired device.
    const QString wrongToken = QString(64, 'f');
    // An empty token string makes request send a null token. The body cases pad "{}" with spaces:
    // 2 + 8190 = 8192 bytes passes and gets the router's 404, while 8193 is refused. The prompts
    // end in é, two bytes in UTF-8: 2047 + 2 = 2049 bytes is refused, and 2046 + 2 = 2048 is
    // accepted. That prompt still waits, so the next prompt finds the conversation busy.
    const QList<Case> cases = {
        {"wrong token", "GET", "/psp/v1/models", QJsonValue::Undefined, wrongToken, 401, "UNPAIRED"},
        {"no token", "GET", "/psp/v1/runs", QJsonValue::Undefined, QString(), 401, "UNPAIRED"},
        // A body (padded JSON) reaches the router up to 8,192 bytes, here to learn that runs are not posted.
        {"body of 8,192 bytes", "POST", "/psp/v1/runs", QString("{}") + QString(8190, ' '), std::nullopt, 404, "NOT_FOUND"},
        {"body of 8,193 bytes", "POST", "/psp/v1/runs", QString("{}") + QString(8191, ' '), std::nullopt, 400, "INVALID_REQUEST"},
        {"prompt of 2,049 bytes", "POST", messages, QJsonObject{{"text", QString(2047, 'a') + "é"}, {"requestId", "prompt-request-0001"}},
         std::nullopt, 400, "INVALID_REQUEST"},
        {"prompt of 2,048 bytes", "POST", messages, QJsonObject{{"text", QString(2046, 'a') + "é"}, {"requestId", "prompt-request-0002"}},
         std::nullopt, 202, ""},
        {"second prompt while one waits", "POST", messages, QJsonObject{{"text", "again"}, {"requestId", "prompt-request-0003"}},
         std::nullopt, 409, "RUN_BUSY"},
        {"another device's path", "GET", "/psp/v1/runs/not-a-run", QJsonValue::Undefined, std::nullopt, 404, "NOT_FOUND"},
    };
    for (const Case& c : cases) {
        const QJsonObject answer = m_handheld->request(c.method, c.path, c.body, c.token);
        EXPECT_EQ(answer["status"].toInt(), c.status) << c.name;
        if (!c.code.isEmpty()) {
            EXPECT_EQ(answer["json"], QJsonObject({{"error", c.code}, {"label", c.code}})) << c.name;
        }
    }

    // Five pairing starts from one address within a minute, then a sixth with a valid body: refused.
    for (int i = 0; i < 4; ++i) // the first start was the pairing above
        EXPECT_EQ(m_handheld->send({{"op", "pairStart"}, {"name", "PSP"}, {"secret", "another-secret-0000"}})["status"].toInt(), 202);
    // pair() made the first start and the loop four more, so this is the sixth start from the
    // handheld's address. It gets 429 PAIR_RATE_LIMIT even though its body is valid.
    const QJsonObject sixth = m_handheld->send({{"op", "pairStart"}, {"name", "PSP"}, {"secret", "another-secret-0000"}});
    EXPECT_EQ(sixth["status"].toInt(), 429);
    EXPECT_EQ(sixth["json"], QJsonObject({{"error", "PAIR_RATE_LIMIT"}, {"label", "PAIR_RATE_LIMIT"}}));
    // Once advance(60s) has moved the service past the minute, the address gets a new window.
    advance(60s);
    EXPECT_EQ(m_handheld->send({{"op", "pairStart"}, {"name", "PSP"}, {"secret", "another-secret-0000"}})["status"].toInt(), 202)
        << "a new window after 60 seconds";
}
