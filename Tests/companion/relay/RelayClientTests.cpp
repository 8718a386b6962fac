// The relay client against the relay stand-in over TLS: registration, the frame vocabulary, requests
// and their cancellation, streamed answers, reconnection on a test clock, and the safety rules (only
// verified wss, capped messages, no signature over a workspace handshake text).

#include "companion/relay/RelayTestSupport.h"

#include "companion/CompanionRelayClient.h"
#include "platform/Clock.h"
#include "support/CaseNames.h"

#include <QJsonDocument>

#include <condition_variable>

using namespace pindrel;
using namespace std::chrono_literals;
using test::Recorder;

namespace {

QJsonObject echo(const CompanionHTTPRequest& request)
{
    QJsonObject headers;
    for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it)
        headers.insert(it.key(), it.value());
    return {{"method", request.method}, {"path", request.path}, {"headers", headers}, {"body", request.body}};
}

// Answers relayed requests for the tests: "/wait..." waits until the request is cancelled,
// "/stream" answers two chunks, "/broken" one chunk and then a failure; anything else is echoed as
// JSON. Every request and every cancellation it saw is recorded.
class TestHandler {
public:
    // Every request the handler received, in order of arrival.
    Recorder<CompanionHTTPRequest> requests;
    // The path of each request that ended through cancellation.
    Recorder<QString> cancelled;

    CompanionRelayClient::Handler handler()
    {
        return [this](const CompanionHTTPRequest& request, const CancellationToken& cancellation) {
            requests.add(request);
            const QString path = request.path;
            if (path.startsWith("/wait")) {
                // The gate is shared with the onCancel callback, so it stays alive even if
                // cancellation fires after the handler has returned. The registration lives until
                // the return.
                auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
                const auto registration = cancellation.onCancel([gate] {
                    // The callback takes the lock before notifying, so its wake-up cannot fall
                    // between the waiter's check of isCancelled and its wait.
                    std::lock_guard lock(gate->first);
                    gate->second.notify_all();
                });
                std::unique_lock lock(gate->first);
                gate->second.wait_for(lock, 60s, [&] { return cancellation.isCancelled(); });
                // The path is recorded only when the wait ended through cancellation. The handler
                // still returns an answer, so a test can check that the client does not send it.
                if (cancellation.isCancelled())
                    cancelled.add(path);
                return CompanionHTTPResponse::json(QJsonObject{{"late", path}});
            }
            if (path == "/stream") {
                // Status 201 and the body "not sent" go with a stream. The stream test expects
                // only the chunks "one" and "two" on the wire, so this body must never be sent.
                CompanionHTTPResponse response{201, {{"Content-Type", "text/event-stream"}}, "not sent",
                                               CompanionChunkStream::ofChunks({"one", "two"})};
                return response;
            }
            if (path == "/broken") {
                // Writes one chunk, then fails the stream with upstream_read_failed.
                auto [stream, writer] = CompanionChunkStream::open();
                writer.write("part");
                writer.fail("upstream_read_failed");
                return CompanionHTTPResponse{200, {{"Content-Type", "text/event-stream"}}, {}, stream};
            }
            return CompanionHTTPResponse::json(echo(request));
        };
    }
};

class RelayClientTest : public test::RelayServiceFixture {
protected:
    void TearDown() override
    {
        // The client goes before the base TearDown stops the relay it is connected to.
        m_client.reset();
        RelayServiceFixture::TearDown();
    }

    // A nullopt tls adds no trust of its own. The TLS test leaves it unset for its "system's
    // authorities only" row.
    std::unique_ptr<CompanionRelayClient> makeClient(const QUrl& url, std::optional<QSslConfiguration> tls)
    {
        CompanionRelayClient::Options options;
        options.identity = m_identity;
        options.handler = m_handler.handler();
        options.account = {"acct-1", "ada", "ada@example.test"};
        options.relayURL = url;
        options.tls = std::move(tls);
        options.onState = [this](const CompanionRelayState& state) { m_states.add(state); };
        options.clock = m_clock;
        return std::make_unique<CompanionRelayClient>(std::move(options));
    }

    // Starts a client that trusts the test's authority and waits until it is online.
    void goOnline()
    {
        m_client = makeClient(m_relayURL, m_settings->tlsConfiguration());
        m_client->start();
        // The first three states are stopped, connecting and online.
        ASSERT_TRUE(m_states.waitFor(3));
        ASSERT_EQ(m_states.at(2), CompanionRelayState::connected()) << m_states.at(2).label().toStdString();
    }

    // The frames the device sent with this request id.
    QJsonArray framesOf(const QString& id)
    {
        QJsonArray matching;
        // Collects every recorded frame, from any sender, whose id member equals the given id.
        for (const QJsonValue& record : relay({{"op", "state"}}).value("frames").toArray()) {
            if (record.toObject().value("frame").toObject().value("id").toString() == id)
                matching.append(record.toObject().value("frame"));
        }
        return matching;
    }

    // Waits for the whole answer to request `id` (its "http.response" or "http.response.end" frame).
    QJsonObject answerTo(const QString& id)
    {
        // Asks for one more device frame each round and checks only the newest. An example: with
        // the register frame first, request "x" is answered at seen = 2. If fewer frames than
        // asked for come back, it gives up with an empty object, whose status reads as 0.
        for (int seen = 1;; ++seen) {
            const QJsonArray frames = framesFromDevice(seen);
            if (frames.size() < seen)
                return {};
            const QJsonObject frame = frames.at(seen - 1).toObject().value("frame").toObject();
            if (frame.value("id").toString() == id
                && (frame.value("type") == "http.response" || frame.value("type") == "http.response.end"))
                return frame;
        }
    }

    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    TestHandler m_handler;
    Recorder<CompanionRelayState> m_states;
    std::unique_ptr<CompanionRelayClient> m_client;
};

QJsonObject binaryFrame(const QByteArray& bytes)
{
    // Base64 of the raw bytes under "binary", which the relay sends as a binary WebSocket message.
    return {{"binary", QString::fromLatin1(bytes.toBase64())}};
}

QJsonObject raw(const QString& text)
{
    // Text under "raw", for sending words that are not a JSON frame.
    return {{"raw", text}};
}

} // namespace

TEST_F(RelayClientTest, RegistersWithASignatureTheRelayVerifiesAndGoesOnline)
{
    goOnline();
    EXPECT_EQ(test::labels(m_states.all()), (QStringList{"Companion stopped", "Connecting companion\u2026", "Companion online"}));

    const QJsonArray registrations = framesFromDevice(1, "register");
    ASSERT_EQ(registrations.size(), 1);
    const QJsonObject record = registrations.at(0).toObject();
    const QJsonObject frame = record.value("frame").toObject();
    // The relay's record shows that the signature verified and that the route matches the public
    // key.
    EXPECT_TRUE(record.value("verified").toBool()) << "the signature must verify over the challenge's bytes";
    EXPECT_TRUE(record.value("routeMatches").toBool());
    EXPECT_EQ(frame.value("route").toString(), m_identity->route().value());
    EXPECT_EQ(frame.value("username").toString(), "ada");
    EXPECT_EQ(frame.value("email").toString(), "ada@example.test");
    EXPECT_EQ(frame.value("pubkey").toString(), m_identity->publicKeyBase64().value());
    // QJsonObject::keys() is sorted, so this checks that the register frame has exactly these six
    // members and no others.
    EXPECT_EQ(frame.keys(), (QStringList{"email", "pubkey", "route", "signature", "type", "username"}));
    // Registration goes out as a text message, not as binary.
    EXPECT_FALSE(record.value("binary").toBool());
}

// --- The frame vocabulary: what each incoming frame does to an online client.

namespace {

struct FrameCase {
    const char* name;
    QJsonArray frames;
    enum class Outcome { ends, rejects, ignored, answered } outcome;
    // Used for the ends and rejects outcomes only.
    QString message;      // ends, rejects: the report's message
    QJsonObject expected; // answered: the request the handler got (method, path, headers, body)
};

// A challenge whose bytes start with the workspace handshake prefix. The client must refuse to
// sign it, as the ChallengeThatIsAWorkspaceHandshake case below expects.
const QByteArray handshake = QByteArray("pindrel.workspace.v1\n") + R"({"hostId":"abc","nonce":"n"})";

QString parserMessage(const QByteArray& text)
{
    // Qt's own parse error for the text. NotJSON expects the client to report the parser's words
    // unchanged.
    QJsonParseError error;
    QJsonDocument::fromJson(text, &error);
    return error.errorString();
}

const QString invalidFrame = "Relay sent an invalid frame.";

std::vector<FrameCase> frameCases()
{
    using O = FrameCase::Outcome;
    // The request a handler gets when a member is missing or of the wrong kind. HeadersWithANumber
    // expects every header dropped, not just the one whose value is a number.
    const QJsonObject defaults{{"method", "GET"}, {"path", "/"}, {"headers", QJsonObject()}, {"body", ""}};
    return {
        {"UnknownType", {QJsonObject{{"type", "bogus"}}}, O::ends, invalidFrame, {}},
        {"NotJSON", {raw("not json")}, O::ends, parserMessage("not json"), {}},
        {"AnArray", {raw("[1,2]")}, O::ends, invalidFrame, {}},
        {"ATypeThatIsNotText", {QJsonObject{{"type", 5}}}, O::ends, invalidFrame, {}},
        {"NoType", {QJsonObject{{"kind", "registered"}}}, O::ends, invalidFrame, {}},
        {"ChallengeWithoutChallenge", {QJsonObject{{"type", "challenge"}}}, O::ends, invalidFrame, {}},
        {"ChallengeNotBase64", {QJsonObject{{"type", "challenge"}, {"challenge", "not base64!"}}}, O::ends,
         "Relay challenge is invalid.", {}},
        {"ChallengeThatIsAWorkspaceHandshake",
         {QJsonObject{{"type", "challenge"}, {"challenge", QString::fromLatin1(handshake.toBase64())}}}, O::ends,
         "Relay sent a challenge this computer does not sign.", {}},
        {"RequestWithEmptyId", {QJsonObject{{"type", "http.request"}, {"id", ""}}}, O::ends, invalidFrame, {}},
        {"RequestWithoutId", {QJsonObject{{"type", "http.request"}}}, O::ends, invalidFrame, {}},
        {"RequestWithNumericId", {QJsonObject{{"type", "http.request"}, {"id", 7}}}, O::ends, invalidFrame, {}},
        {"BinaryThatIsNotUTF8", {binaryFrame(QByteArray("\xff\xfe{}", 4))}, O::ends, invalidFrame, {}},
        {"SessionReplaced", {QJsonObject{{"type", "session_replaced"}}}, O::rejects, "session_replaced", {}},
        {"ErrorWithoutReason", {QJsonObject{{"type", "error"}}}, O::rejects, "registration_failed", {}},
        {"ErrorWithReason", {QJsonObject{{"type", "error"}, {"error", "account_suspended"}}}, O::rejects, "account_suspended", {}},
        {"ErrorWithNumericReason", {QJsonObject{{"type", "error"}, {"error", 42}}}, O::rejects, "registration_failed", {}},
        {"CancelWithoutId", {QJsonObject{{"type", "http.request.cancel"}}}, O::ignored, {}, {}},
        {"CancelOfAnUnknownRequest", {QJsonObject{{"type", "http.request.cancel"}, {"id", "nobody"}}}, O::ignored, {}, {}},
        {"RegisteredAgain", {QJsonObject{{"type", "registered"}}}, O::ignored, {}, {}},
        {"MinimalRequest", {QJsonObject{{"type", "http.request"}, {"id", "x"}}}, O::answered, {}, defaults},
        {"FullRequest",
         {QJsonObject{{"type", "http.request"},
                      {"id", "x"},
                      {"method", "post"},
                      {"path", "/v1/models?limit=2&after=a/b"},
                      {"headers", QJsonObject{{"X-Api-Key", "k"}, {"accept", "text/plain"}}},
                      {"body", "{\"a\":\"\u00e9\"}"}}},
         O::answered, {},
         QJsonObject{{"method", "post"},
                     {"path", "/v1/models?limit=2&after=a/b"},
                     {"headers", QJsonObject{{"X-Api-Key", "k"}, {"accept", "text/plain"}}},
                     {"body", "{\"a\":\"\u00e9\"}"}}},
        {"HeadersWithANumber",
         {QJsonObject{{"type", "http.request"}, {"id", "x"}, {"headers", QJsonObject{{"A", "1"}, {"B", 2}}}}}, O::answered, {},
         defaults},
        {"MembersOfTheWrongKind",
         {QJsonObject{{"type", "http.request"}, {"id", "x"}, {"method", 5}, {"path", QJsonValue::Null}, {"body", QJsonArray{1}}}},
         O::answered, {}, defaults},
        {"RequestAsABinaryMessage",
         {binaryFrame(QJsonDocument(QJsonObject{{"type", "http.request"}, {"id", "x"}, {"path", "/b"}}).toJson())}, O::answered, {},
         QJsonObject{{"method", "GET"}, {"path", "/b"}, {"headers", QJsonObject()}, {"body", ""}}},
    };
}

void PrintTo(const FrameCase& row, std::ostream* out)
{
    *out << row.name;
}

class RelayFrames : public RelayClientTest, public testing::WithParamInterface<FrameCase> {};

} // namespace

TEST_P(RelayFrames, EachIncomingFrameHasItsEffect)
{
    const FrameCase& row = GetParam();
    goOnline();
    // Registrations are counted before the frames are sent, so any frame the device sends
    // afterwards shows up as a difference.
    const int registrations = int(framesFromDevice(1, "register").size());
    relaySends(row.frames);

    using O = FrameCase::Outcome;
    switch (row.outcome) {
    case O::ends: {
        ASSERT_TRUE(m_states.waitFor(4));
        // ends: the connection closes with 1001 and the state becomes reconnecting with the row's
        // message.
        EXPECT_EQ(m_states.at(3), CompanionRelayState::reconnecting(row.message)) << m_states.at(3).label().toStdString();
        EXPECT_EQ(closed(0).value("code").toInt(), 1001) << "the client goes away with 1001";
        // No signature is given for a challenge that ends the connection.
        EXPECT_EQ(relay({{"op", "state"}}).value("frames").toArray().size(), registrations);
        // And it comes back after the first delay.
        m_clock->advance(2s);
        EXPECT_EQ(m_client->connectionAttempts(), 2);
        break;
    }
    case O::rejects: {
        ASSERT_TRUE(m_states.waitFor(4));
        EXPECT_EQ(m_states.at(3), CompanionRelayState::failed(row.message));
        EXPECT_EQ(m_states.at(3).label(), "Companion failed: " + row.message);
        // rejects: the state is failed, and even ten minutes bring no new attempt and no new
        // state.
        m_clock->advance(600s);
        EXPECT_EQ(m_client->connectionAttempts(), 1) << "a rejection is final for the run";
        EXPECT_EQ(m_states.size(), 4u);
        break;
    }
    case O::ignored: {
        // ignored: a request sent afterwards is still answered on the same one connection, and the
        // client stays online.
        relaySends({QJsonObject{{"type", "http.request"}, {"id", "after"}, {"path", "/after"}}});
        EXPECT_EQ(answerTo("after").value("status").toInt(), 200);
        EXPECT_EQ(connectionsSeen(), 1);
        EXPECT_EQ(m_states.last().kind, CompanionRelayState::Kind::connected);
        break;
    }
    case O::answered: {
        const QJsonObject answer = answerTo("x");
        EXPECT_EQ(answer.value("type").toString(), "http.response");
        EXPECT_EQ(answer.value("status").toInt(), 200);
        // Every answered request gets a JSON reply with no-store caching. Its body is the echo of
        // what the handler got.
        EXPECT_EQ(answer.value("headers").toObject(),
                  (QJsonObject{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
        EXPECT_EQ(QJsonDocument::fromJson(answer.value("body").toString().toUtf8()).object(), row.expected);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Vocabulary, RelayFrames, testing::ValuesIn(frameCases()),
                         [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// --- Requests.

TEST_F(RelayClientTest, ARequestIdUsedAgainCancelsTheFirstRequest)
{
    // Both requests use id "a". The second, sent while the first is still waiting, cancels the
    // first.
    goOnline();
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "a"}, {"path", "/wait-first"}}});
    ASSERT_TRUE(m_handler.requests.waitFor(1));
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "a"}, {"path", "/second"}}});
    ASSERT_TRUE(m_handler.cancelled.waitFor(1));
    EXPECT_EQ(m_handler.cancelled.at(0), "/wait-first");

    // The second request is answered; the first, cancelled, sends nothing even later (the answer to a
    // request sent afterwards has come).
    EXPECT_EQ(answerTo("a").value("status").toInt(), 200);
    // Request "z" is answered after the cancelled first request ended, so if that request were
    // going to send anything, it would be among the frames by now.
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "z"}, {"path", "/z"}}});
    answerTo("z");
    const QJsonArray answers = framesOf("a");
    ASSERT_EQ(answers.size(), 1) << QJsonDocument(answers).toJson().toStdString();
    // Only the second request's answer went out under "a".
    EXPECT_EQ(QJsonDocument::fromJson(answers.at(0).toObject().value("body").toString().toUtf8()).object().value("path"), "/second");
}

TEST_F(RelayClientTest, ACancelFrameStopsTheRequestAndNothingIsSentForIt)
{
    goOnline();
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "w"}, {"path", "/wait"}}});
    ASSERT_TRUE(m_handler.requests.waitFor(1));
    // After the cancel frame the handler sees its cancellation. Nothing is ever sent for "w", and
    // the connection stays up.
    relaySends({QJsonObject{{"type", "http.request.cancel"}, {"id", "w"}}});
    ASSERT_TRUE(m_handler.cancelled.waitFor(1));

    relaySends({QJsonObject{{"type", "http.request"}, {"id", "z"}, {"path", "/z"}}});
    answerTo("z");
    EXPECT_TRUE(framesOf("w").isEmpty());
    EXPECT_EQ(connectionsSeen(), 1);
}

TEST_F(RelayClientTest, AStreamedAnswerIsStartedChunkedAndEnded)
{
    goOnline();
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "s"}, {"path", "/stream"}}});
    answerTo("s");
    const QJsonArray frames = framesOf("s");
    // Start, two chunks and end: four frames. The start carries the stream's status and headers,
    // and the "not sent" body appears nowhere.
    ASSERT_EQ(frames.size(), 4) << QJsonDocument(frames).toJson().toStdString();
    EXPECT_EQ(frames.at(0).toObject(), (QJsonObject{{"type", "http.response.start"},
                                                    {"id", "s"},
                                                    {"status", 201},
                                                    {"headers", QJsonObject{{"Content-Type", "text/event-stream"}}}}));
    EXPECT_EQ(frames.at(1).toObject(), (QJsonObject{{"type", "http.response.chunk"}, {"id", "s"}, {"body", "one"}}));
    EXPECT_EQ(frames.at(2).toObject(), (QJsonObject{{"type", "http.response.chunk"}, {"id", "s"}, {"body", "two"}}));
    EXPECT_EQ(frames.at(3).toObject(), (QJsonObject{{"type", "http.response.end"}, {"id", "s"}}));
}

TEST_F(RelayClientTest, AStreamThatBreaksOffCostsTheConnection)
{
    goOnline();
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "b"}, {"path", "/broken"}}});
    // 1011 is the WebSocket internal-error close code. A stream that fails part-way costs the
    // connection.
    EXPECT_EQ(closed(0).value("code").toInt(), 1011);
    ASSERT_TRUE(m_states.waitFor(4));
    EXPECT_EQ(m_states.at(3), CompanionRelayState::reconnecting("An answer to a relayed request could not be sent."));
    const QJsonArray frames = framesOf("b");
    // The frames are the start and the chunk "part", with no end frame after the failure.
    ASSERT_EQ(frames.size(), 2) << "no end frame after a failure";
    EXPECT_EQ(frames.at(1).toObject().value("body").toString(), "part");

    // After the 2 s first delay the client is online again on a second connection.
    m_clock->advance(2s);
    ASSERT_TRUE(m_states.waitFor(5));
    EXPECT_EQ(m_states.at(4), CompanionRelayState::connected());
    EXPECT_EQ(connectionsSeen(), 2);
}

TEST_F(RelayClientTest, StoppingCancelsWhatIsInProgressAndClosesWith1001)
{
    goOnline();
    relaySends({QJsonObject{{"type", "http.request"}, {"id", "w"}, {"path", "/wait"}}});
    ASSERT_TRUE(m_handler.requests.waitFor(1));
    // Stopping cancels the waiting handler, closes with 1001 and reports stopped. Nothing is sent
    // for the request, and there is no later attempt.
    m_client->stop();
    ASSERT_TRUE(m_handler.cancelled.waitFor(1));
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
    EXPECT_EQ(m_states.last(), CompanionRelayState::stopped());
    m_clock->advance(600s);
    EXPECT_EQ(m_client->connectionAttempts(), 1);
    EXPECT_EQ(m_states.size(), 4u);
    EXPECT_TRUE(framesOf("w").isEmpty());
}

TEST_F(RelayClientTest, StartingARunningClientClosesTheOldConnectionAndConnectsAgain)
{
    goOnline();
    // Starting again while online closes with 1001, then repeats stopped, connecting and online on
    // a second connection.
    m_client->start();
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
    ASSERT_TRUE(m_states.waitFor(6));
    EXPECT_EQ(test::labels(m_states.all()).mid(3),
              (QStringList{"Companion stopped", "Connecting companion\u2026", "Companion online"}));
    EXPECT_EQ(connectionsSeen(), 2);
}

TEST_F(RelayClientTest, DestroyingTheClientClosesWith1001WithoutAReport)
{
    goOnline();
    // Destruction closes the connection with 1001 but reports no state.
    m_client.reset();
    EXPECT_EQ(closed(0).value("code").toInt(), 1001);
    EXPECT_EQ(m_states.size(), 3u);
}

// --- Reconnection.

TEST_F(RelayClientTest, FailuresAreRetriedAfter2_4_8_16_30SecondsAndReportedAsFailedFromTheEighth)
{
    // The relay sends an unknown frame on every connection, so each attempt fails with
    // invalidFrame.
    relay({{"op", "onConnect"}, {"frames", QJsonArray{QJsonObject{{"type", "bogus"}}}}});
    m_client = makeClient(m_relayURL, m_settings->tlsConfiguration());
    m_client->start();

    // The wait before each next attempt, indexed by failure count. It doubles from 2 s and stays
    // at 30 s from the fifth failure on.
    const std::vector<std::chrono::seconds> delays{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
    for (size_t failure = 1; failure <= delays.size(); ++failure) {
        ASSERT_TRUE(m_states.waitFor(2 + failure));
        // The state after failure n is at index n + 1, following stopped and connecting. Failures
        // 1–7 are reconnecting and the eighth is failed, yet retries continue.
        const CompanionRelayState state = m_states.at(1 + failure);
        EXPECT_EQ(state.kind, failure <= 7 ? CompanionRelayState::Kind::reconnecting : CompanionRelayState::Kind::failed)
            << "failure " << failure;
        EXPECT_EQ(state.message, invalidFrame);
        // An example: after failure 3, at 8 s minus 1 ms there are still 3 attempts, and at 8 s
        // there are 4.
        m_clock->advance(delays[failure - 1] - 1ms);
        EXPECT_EQ(m_client->connectionAttempts(), int(failure)) << "too early after failure " << failure;
        m_clock->advance(1ms);
        EXPECT_EQ(m_client->connectionAttempts(), int(failure) + 1) << "not retried after failure " << failure;
    }
    ASSERT_TRUE(m_states.waitFor(11));
    // The ninth attempt also fails and is reported as failed, state 10.
    EXPECT_EQ(m_states.at(10), CompanionRelayState::failed(invalidFrame));
    EXPECT_EQ(m_states.at(10).label(), "Companion failed: " + invalidFrame);

    // A stop during the delay ends the run at once.
    m_client->stop();
    m_clock->advance(600s);
    // The stop came during the delay, so attempts stay at 9 and one stopped state is added, 12 in
    // total.
    EXPECT_EQ(m_client->connectionAttempts(), 9);
    EXPECT_EQ(m_states.last(), CompanionRelayState::stopped());
    EXPECT_EQ(m_states.size(), 12u);
}

TEST(RelayReconnectDelay, DoublesUpToThirtySeconds)
{
    // An example: 1 failure gives 2 s and 4 failures give 16 s. The doubling would give 32 s for 5
    // failures but stops at 30 s, and 40 failures still give 30 s.
    const std::vector<std::pair<int, std::chrono::seconds>> table{{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}};
    for (const auto& [failures, delay] : table)
        EXPECT_EQ(CompanionRelayClient::reconnectDelay(failures), delay) << failures;
}

// --- Safety.

TEST_F(RelayClientTest, TheRelayIsTrustedOnlyThroughVerifiedTLS)
{
    struct Case {
        const char* name;
        // Written with a type prefix such as "IP:" or "DNS:".
        QStringList names; // the certificate's subject alternative names
        bool selfSigned;
        bool trustAuthority;
    };
    // Three ways the relay could fail to prove itself: its issuer is not trusted, its certificate
    // names another host, or it is self-signed. In every row the client must stay at reconnecting
    // with a message and send nothing.
    const std::vector<Case> cases{
        {"the system's authorities only", {"IP:127.0.0.1"}, false, false},
        {"a certificate for another name", {"DNS:relay.other.test"}, false, true},
        {"a self-signed certificate", {"IP:127.0.0.1"}, true, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Spaces in the row name become hyphens for the name of the certificate issued.
        const auto server = m_authority->issue(QString::fromLatin1(row.name).replace(u' ', u'-'), row.names, row.selfSigned);
        ASSERT_TRUE(server);
        auto relay = startRelay(*server);
        const QUrl url(relay->send({{"op", "info"}}).value("relay").toString());
        Recorder<CompanionRelayState> states;
        CompanionRelayClient::Options options;
        options.identity = m_identity;
        options.handler = m_handler.handler();
        options.relayURL = url;
        if (row.trustAuthority)
            options.tls = m_settings->tlsConfiguration();
        options.onState = [&states](const CompanionRelayState& state) { states.add(state); };
        options.clock = m_clock;
        {
            CompanionRelayClient client(std::move(options));
            client.start();
            ASSERT_TRUE(states.waitFor(3));
            EXPECT_EQ(states.at(2).kind, CompanionRelayState::Kind::reconnecting) << states.at(2).label().toStdString();
            EXPECT_FALSE(states.at(2).message.isEmpty());
        }
        EXPECT_TRUE(relay->send({{"op", "state"}}).value("frames").toArray().isEmpty()) << "nothing was said to that relay";
    }
}

TEST_F(RelayClientTest, OnlyASecureWebSocketAddressIsUsed)
{
    // The three addresses are plain ws, https, and wss with no host. Each is refused once as
    // failed, never retried, and never reaches the relay.
    for (const QString& address : {QString("ws://127.0.0.1:%1/device").arg(m_relayURL.port()),
                                   QString("https://127.0.0.1:%1/device").arg(m_relayURL.port()), QString("wss:///device")}) {
        SCOPED_TRACE(address.toStdString());
        Recorder<CompanionRelayState> states;
        CompanionRelayClient::Options options;
        options.identity = m_identity;
        options.relayURL = QUrl(address);
        options.onState = [&states](const CompanionRelayState& state) { states.add(state); };
        options.clock = m_clock;
        CompanionRelayClient client(std::move(options));
        client.start();
        ASSERT_TRUE(states.waitFor(3));
        EXPECT_EQ(states.at(2), CompanionRelayState::failed("The relay address must be a secure WebSocket (wss) address."));
        m_clock->advance(600s);
        EXPECT_EQ(client.connectionAttempts(), 1);
    }
    EXPECT_EQ(connectionsSeen(), 0);
}

TEST_F(RelayClientTest, IncomingMessagesAreCappedAtSixteenMebibytes)
{
    goOnline();
    // 15 MiB is below the cap: the request is answered, and the handler's body is that size give
    // or take the 100 bytes allowed for the frame's own text.
    relay({{"op", "sendLarge"}, {"bytes", 15 * 1024 * 1024}});
    const QJsonObject answer = answerTo("large");
    EXPECT_EQ(answer.value("status").toInt(), 200);
    ASSERT_TRUE(m_handler.requests.waitFor(1));
    EXPECT_GT(m_handler.requests.at(0).body.size(), 15 * 1024 * 1024 - 100);

    // 17 MiB is over the cap: the client closes with 1009, the WebSocket "message too big" code,
    // goes to reconnecting, and never hands the message to the handler.
    relay({{"op", "sendLarge"}, {"bytes", 17 * 1024 * 1024}});
    EXPECT_EQ(closed(0).value("code").toInt(), 1009);
    ASSERT_TRUE(m_states.waitFor(4));
    EXPECT_EQ(m_states.at(3).kind, CompanionRelayState::Kind::reconnecting) << m_states.at(3).label().toStdString();
    EXPECT_EQ(m_handler.requests.size(), 1u);
}
