/*
 * Tests OpenCodeLiveTransport against a fake OpenCode server. Each test builds a JSON scenario for
 * the fake (session answer, prompt status and events, stream extras, permission status), starts a
 * transport on the fake's port and blocks in Reports until the finish handler fires. Reports keeps
 * the records and the finish outcome behind a mutex and condition variable: the test thread waits
 * in outcome() while the handlers fill it, so the handlers must run on another thread. The tests
 * then check the record lines, the reported error text and the requests the fake logged (method,
 * url, body, headers, authorization). Separate cases cover failures, time limits, cancel and
 * splitting of the model string.
 */
#include "decoding/OpenCodeLiveTransport.h"
#include "support/FakeOpenCodeServer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

// Both the fake server and the transport receive this password; the wrong-password case gives the
// transport "wrong" instead, so its requests reach the fake unauthorized.
const QString kPassword = QStringLiteral("pw-0123456789");
// A report without an error.
const std::optional<std::optional<QString>> kSucceeded{std::in_place};

// Invalid or non-object JSON gives an empty QJsonObject, so a broken literal in a case silently
// compares as {}.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// What a transport reported.
class Reports {
public:
    // Stores each record as given, trailing newline included, and wakes waiters. The lambda
    // captures this, so Reports must outlive the transport; every test declares it before the
    // transport, which is therefore destroyed first.
    OpenCodeLiveTransport::RecordHandler records()
    {
        return [this](const QByteArray& record) {
            std::lock_guard lock(m_mutex);
            m_records << record;
            m_changed.notify_all();
        };
    }
    // Counts every call and keeps only the last error. Tests check that the count is exactly 1 to
    // catch a second report.
    OpenCodeLiveTransport::FinishHandler finished()
    {
        return [this](const std::optional<QString>& error) {
            std::lock_guard lock(m_mutex);
            ++m_finishes;
            m_error = error;
            m_changed.notify_all();
        };
    }
    // Waits for the report; nullopt inside: success. The outer optional is empty on a time-out.
    std::optional<std::optional<QString>> outcome(std::chrono::milliseconds timeout = 20s)
    {
        // The predicate covers a finish that arrived before the call and spurious wakeups.
        // wait_for returns false only when the timeout passes with no finish.
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_finishes > 0; }))
            return std::nullopt;
        // Copied while the lock is held, so a late finish cannot change it mid-copy.
        return m_error;
    }
    int finishes()
    {
        std::lock_guard lock(m_mutex);
        return m_finishes;
    }
    QList<QByteArray> recordList()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    QStringList recordTypes()
    {
        // Parses a copy taken by recordList, so the mutex is not held during parsing. A record
        // that is not a JSON object yields an empty type.
        QStringList types;
        for (const QByteArray& record : recordList())
            types << QJsonDocument::fromJson(record).object().value(QLatin1String("type")).toString();
        return types;
    }

private:
    // Guards the three fields below, which the handlers write and the test thread reads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QByteArray> m_records;
    std::optional<QString> m_error;
    int m_finishes = 0;
};

// The session ID and text are inserted unescaped into JSON, so callers must pass strings without
// quotes or backslashes.
QString busy(const char* session = "ses_fake")
{
    return QStringLiteral(R"({"type":"session.status","properties":{"sessionID":"%1","status":{"type":"busy"}}})").arg(QLatin1String(session));
}
QString idle(const char* session = "ses_fake")
{
    return QStringLiteral(R"({"type":"session.status","properties":{"sessionID":"%1","status":{"type":"idle"}}})").arg(QLatin1String(session));
}
QString textPart(const char* text, const char* session = "ses_fake")
{
    // With arg(session, text), %1 takes the session and %2 the text.
    return QStringLiteral(R"({"type":"message.part.updated","properties":{"sessionID":"%1","part":{"id":"p1","messageID":"m1","type":"text","text":"%2"}}})")
        .arg(QLatin1String(session), QLatin1String(text));
}

// Keeps the other keys of extra but replaces any "prompt" key it already has. Status 204 is the
// fake's answer to the prompt POST.
QJsonObject promptScenario(const QStringList& events, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("prompt"), QJsonObject{{QStringLiteral("status"), 204}, {QStringLiteral("events"), QJsonArray::fromStringList(events)}});
    return extra;
}

class TransportTest : public testing::Test {
protected:
    // A chat folder whose name needs every kind of escaping in a query value.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_directory = m_root.filePath(QStringLiteral("chat +&=#%?é folder"));
        // The folder must exist on disk; the fake server receives the same path to compare with
        // the directory query value.
        ASSERT_TRUE(QDir().mkpath(m_directory));
    }

    // Every transport gets the prompt "make a page" and the handlers of the given Reports. Limits
    // default to their value-initialized form.
    std::unique_ptr<OpenCodeLiveTransport> transport(int port, Reports& reports, std::optional<QString> session = std::nullopt,
                                                     std::optional<QString> model = std::nullopt, QString password = kPassword,
                                                     OpenCodeLiveTransport::Limits limits = {})
    {
        return std::make_unique<OpenCodeLiveTransport>(port, m_directory, password, session, QStringLiteral("make a page"), model,
                                                       reports.records(), reports.finished(), limits);
    }

    QTemporaryDir m_root;
    QString m_directory;
};

TEST_F(TransportTest, TurnCreatesASessionPostsThePromptAndEndsOnIdleAfterBusy)
{
    // The leading idle comes before any busy, so it must not end the turn; only the idle after
    // busy does.
    test::FakeOpenCodeServer server(promptScenario({idle(), textPart("Hello"), busy(), textPart("Hello there"), idle()}),
                                    m_directory, kPassword);
    ASSERT_GT(server.port(), 0);
    Reports reports;
    auto t = transport(server.port(), reports, std::nullopt, QStringLiteral("//fake/models/big"));
    t->start();
    t->start(); // a second start does nothing
    const auto outcome = reports.outcome();
    ASSERT_TRUE(outcome.has_value());
    // On failure the reported error text is printed.
    EXPECT_EQ(*outcome, std::nullopt) << outcome->value_or(QString()).toStdString();

    const QList<QByteArray> records = reports.recordList();
    ASSERT_FALSE(records.isEmpty());
    // The first record is the transport's own session record. Its keys appear sorted because
    // QJsonObject keeps keys in sorted order.
    EXPECT_EQ(records.first(), QByteArray(R"({"sessionID":"ses_fake","type":"session"})" "\n"));
    for (const QByteArray& record : records)
        EXPECT_TRUE(record.endsWith('\n') && record.count('\n') == 1) << record.toStdString();
    // "Hello" gives text, busy gives native_phase, "Hello there" gives text. Neither idle produces
    // a record.
    EXPECT_EQ(reports.recordTypes(), (QStringList{"session", "text", "native_phase", "text"}))
        << "the idle before busy did not end the turn";

    const auto sessions = server.requests(QStringLiteral("POST"));
    // One POST creates the session with body {} and the second posts the prompt.
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].value(QLatin1String("body")).toString(), QStringLiteral("{}"));
    const QJsonObject prompt = QJsonDocument::fromJson(sessions[1].value(QLatin1String("body")).toString().toUtf8()).object();
    // For "//fake/models/big" the leading slashes are dropped and the rest splits at its first
    // slash: provider "fake", model "models/big".
    EXPECT_EQ(prompt, object(R"({"parts":[{"type":"text","text":"make a page"}],"model":{"providerID":"fake","modelID":"models/big"}})"));
    EXPECT_EQ(sessions[1].value(QLatin1String("contentType")).toString(), QStringLiteral("application/json"));
    const auto streams = server.requests(QStringLiteral("GET"));
    // The single GET is the event stream.
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0].value(QLatin1String("accept")).toString(), QStringLiteral("text/event-stream"));
    EXPECT_EQ(sessions[0].value(QLatin1String("accept")).toString(), QStringLiteral("application/json"));
    for (const QJsonObject& request : server.scenario().requests()) {
        // START entries in the fake's log are not HTTP requests, so they carry no url or
        // authorization.
        if (request.value(QLatin1String("method")) == QStringLiteral("START"))
            continue;
        EXPECT_TRUE(request.value(QLatin1String("authorized")).toBool());
        // The whole folder path survives a standard query parser, "+" included.
        const QUrl url(QStringLiteral("http://127.0.0.1") + request.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("directory"), QUrl::FullyDecoded), m_directory);
        // A form-style parser reads a literal '+' as a space, so the '+' in the folder name must
        // appear percent-encoded.
        EXPECT_FALSE(url.query(QUrl::FullyEncoded).contains(u'+'));
        // The directory is the only query item on every request.
        EXPECT_EQ(QUrlQuery(url).queryItems().size(), 1);
    }
    EXPECT_EQ(reports.finishes(), 1);
}

TEST_F(TransportTest, GivenSessionIsContinuedWithoutCreatingOne)
{
    test::FakeOpenCodeServer server(promptScenario({busy("ses_old"), idle("ses_old")}), m_directory, kPassword);
    Reports reports;
    auto t = transport(server.port(), reports, QStringLiteral("ses_old"));
    t->start();
    ASSERT_EQ(reports.outcome(), kSucceeded);
    EXPECT_EQ(reports.recordList().first(), QByteArray(R"({"sessionID":"ses_old","type":"session"})" "\n"));
    // With a given session no session is created, so the prompt is the only POST.
    ASSERT_EQ(server.requests(QStringLiteral("POST")).size(), 1);
    EXPECT_TRUE(server.requests(QStringLiteral("POST"))[0].value(QLatin1String("url")).toString().startsWith(QStringLiteral("/session/ses_old/prompt_async?")));
}

struct FailureCase {
    const char* name;
    const char* scenario;        // JSON
    const char* session;         // nullptr: the transport creates one
    const char* model;           // nullptr: none
    // True gives the transport "wrong" while the server still expects kPassword.
    bool wrongPassword;
    const char* message;         // the report, or its beginning when it ends with "…"
    int prompts;                 // how many prompts reached the server
};

class TransportFailure : public TransportTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(TransportFailure, ReportsTheReason)
{
    const FailureCase& c = GetParam();
    test::FakeOpenCodeServer server(object(c.scenario), m_directory, kPassword);
    Reports reports;
    // nullptr fields become nullopt, so the transport creates the session or sends no model.
    auto t = transport(server.port(), reports, c.session ? std::optional<QString>(QString::fromUtf8(c.session)) : std::nullopt,
                       c.model ? std::optional<QString>(QString::fromUtf8(c.model)) : std::nullopt,
                       c.wrongPassword ? QStringLiteral("wrong") : kPassword);
    t->start();
    const auto outcome = reports.outcome();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "the turn succeeded";
    QString expected = QString::fromUtf8(c.message);
    // A trailing "…" turns the check into a prefix match. chopped(1) removes just that one
    // character.
    if (expected.endsWith(u'…'))
        EXPECT_TRUE(outcome->value().startsWith(expected.chopped(1))) << outcome->value().toStdString();
    else
        EXPECT_EQ(outcome->value(), expected);
    // Counting prompt POSTs shows how far the turn got before it failed.
    int prompts = 0;
    for (const QJsonObject& request : server.requests(QStringLiteral("POST")))
        prompts += request.value(QLatin1String("url")).toString().contains(QLatin1String("/prompt_async")) ? 1 : 0;
    EXPECT_EQ(prompts, c.prompts);
    // Gives a late second finish time to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports.finishes(), 1);
}

// The busy status of the session, as an element of a scenario's list of events.
#define BUSY R"("{\"type\":\"session.status\",\"properties\":{\"sessionID\":\"ses_fake\",\"status\":{\"type\":\"busy\"}}}")"

// WrongPasswordOnTheStream expects 0 prompts even though a session is given, so the stream is
// opened and refused before any prompt is posted. "fake-model" has no slash and "/fake/" has no
// model after it, so both fail before any prompt. Entries prefixed with raw: hold literal
// event-stream text, as their blank-line endings show.
INSTANTIATE_TEST_SUITE_P(Table, TransportFailure, testing::Values(
    FailureCase{"SessionIdNotText", R"({"session":{"body":"{\"id\":42}"}})", nullptr, nullptr, false,
                "OpenCode did not return a session ID.", 0},
    FailureCase{"SessionAnswerNotJSON", R"({"session":{"body":"<html>"}})", nullptr, nullptr, false,
                "The OpenCode server sent data that is not valid JSON…", 0},
    FailureCase{"SessionRefused", R"({"session":{"status":500,"body":"{}"}})", nullptr, nullptr, false,
                "OpenCode local server returned HTTP 500.", 0},
    FailureCase{"WrongPasswordOnTheStream", R"({})", "ses_fake", nullptr, true, "OpenCode local server returned HTTP 401.", 0},
    FailureCase{"ModelWithoutProvider", R"({})", nullptr, "fake-model", false, "OpenCode model must use provider/model.", 0},
    FailureCase{"ModelWithoutModel", R"({})", nullptr, "/fake/", false, "OpenCode model must use provider/model.", 0},
    FailureCase{"PromptRefused", R"({"prompt":{"status":400}})", nullptr, nullptr, false, "OpenCode local server returned HTTP 400.", 1},
    FailureCase{"SessionErrorBeforeBusy",
                R"({"prompt":{"events":["{\"type\":\"session.error\",\"properties\":{\"sessionID\":\"ses_fake\"}}"]}})",
                nullptr, nullptr, false, "OpenCode provider request failed.", 1},
    FailureCase{"StreamEndsBeforeIdle", R"({"prompt":{"events":[)" BUSY R"(],"end":true}})", nullptr, nullptr, false,
                "OpenCode event stream ended before the response completed.", 1},
    FailureCase{"DataLineNotJSON", R"({"prompt":{"events":["raw:data: not json\n\n",)" BUSY R"(]}})", nullptr, nullptr, false,
                "The OpenCode server sent data that is not valid JSON…", 1},
    FailureCase{"EmptyDataLine", R"({"prompt":{"events":["raw:data:\n\n"]}})", nullptr, nullptr, false,
                "The OpenCode server sent data that is not valid JSON…", 1},
    FailureCase{"PermissionReplyRefused",
                R"({"permission":{"status":403},"prompt":{"events":["{\"type\":\"permission.asked\",\"properties\":{\"sessionID\":\"ses_fake\",\"id\":\"per_1\"}}"]}})",
                nullptr, nullptr, false, "OpenCode local server returned HTTP 403.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, SessionErrorRecordComesBeforeTheReport)
{
    // This session.error carries an error object, unlike the table case that only reports the
    // generic provider failure.
    test::FakeOpenCodeServer server(promptScenario({QStringLiteral(R"({"type":"session.error","properties":{"sessionID":"ses_fake","error":{"data":{"message":"bad key"}}}})")}),
                                    m_directory, kPassword);
    Reports reports;
    auto t = transport(server.port(), reports);
    t->start();
    ASSERT_TRUE(reports.outcome().has_value());
    // The error object is forwarded as an "error" record, and it is the last record before the
    // report.
    EXPECT_EQ(reports.recordList().last(), QByteArray(R"({"error":{"data":{"message":"bad key"}},"type":"error"})" "\n"));
}

TEST_F(TransportTest, StreamFieldsArraysAndOtherSessionsDoNotEndTheTurn)
{
    // Spaces and a tab after "data:" plus CRLF line ends must still parse as one event.
    const QString spaced = QStringLiteral("raw:data: \t") + textPart("spaced") + QStringLiteral(" \t\r\n\r\n");
    // The comment, event, id and retry fields and the array data yield no records. The other
    // session's busy, idle and text are ignored, and only ses_fake's session.idle ends the turn.
    // The result is session, native_phase from ses_fake's busy, and text from the spaced event.
    test::FakeOpenCodeServer server(promptScenario({QStringLiteral("raw:: a comment\nevent: message\nid: 7\nretry: 10\n\n"),
                                                    QStringLiteral("raw:data: [1,2]\r\n\r\n"), busy("ses_other"), idle("ses_other"),
                                                    textPart("theirs", "ses_other"), busy(), spaced, idle("ses_other"),
                                                    QStringLiteral(R"({"type":"session.idle","properties":{"sessionID":"ses_fake"}})")}),
                                    m_directory, kPassword);
    Reports reports;
    auto t = transport(server.port(), reports);
    t->start();
    ASSERT_EQ(reports.outcome(), kSucceeded);
    EXPECT_EQ(reports.recordTypes(), (QStringList{"session", "native_phase", "text"}));
    EXPECT_TRUE(reports.recordList().last().contains("spaced"));
}

TEST_F(TransportTest, PermissionRequestsOfTheSessionAreAnsweredOnce)
{
    auto asked = [](const char* id, const char* session) {
        // With arg(session, id), %1 takes the session and %2 the permission ID.
        return QStringLiteral(R"({"type":"permission.asked","properties":{"sessionID":"%1","id":"%2","permission":"edit"}})")
            .arg(QLatin1String(session), QLatin1String(id));
    };
    // The server carries on only after two replies.
    QJsonObject scenario = promptScenario({textPart("done"), idle()});
    // These stream events come before the prompt events. They ask for three permissions, one of
    // them for another session.
    scenario.insert(QStringLiteral("stream"), QJsonObject{{QStringLiteral("before"), QJsonArray{busy(), asked("per_a", "ses_fake"),
                                                                                                 asked("per_x", "ses_other"),
                                                                                                 asked("per/b", "ses_fake")}}});
    QJsonObject prompt = scenario.value(QStringLiteral("prompt")).toObject();
    prompt.insert(QStringLiteral("afterReplies"), 2);
    scenario.insert(QStringLiteral("prompt"), prompt);
    test::FakeOpenCodeServer server(scenario, m_directory, kPassword);
    Reports reports;
    auto t = transport(server.port(), reports);
    t->start();
    ASSERT_EQ(reports.outcome(), kSucceeded);
    QStringList replies;
    for (const QJsonObject& request : server.requests(QStringLiteral("POST"))) {
        const QString url = request.value(QLatin1String("url")).toString();
        if (!url.startsWith(QLatin1String("/permission/")))
            continue;
        // Drops the query, leaving only the path for comparison.
        replies << url.section(u'?', 0, 0);
        EXPECT_EQ(request.value(QLatin1String("body")).toString(), QStringLiteral(R"({"reply":"once"})"));
    }
    // per_x belongs to ses_other and gets no reply. The slash in "per/b" is percent-encoded as %2F
    // in the path, so the ID stays one path segment.
    EXPECT_EQ(replies, (QStringList{"/permission/per_a/reply", "/permission/per%2Fb/reply"}));
}

struct LimitCase {
    const char* name;
    const char* scenario;
    OpenCodeLiveTransport::Limits limits;
};

class TransportLimit : public TransportTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TransportLimit, SilentOrEndlessStreamTimesOut)
{
    test::FakeOpenCodeServer server(object(GetParam().scenario), m_directory, kPassword);
    Reports reports;
    // Only the limits differ between the two cases; both have a busy and no idle.
    auto t = transport(server.port(), reports, std::nullopt, std::nullopt, kPassword, GetParam().limits);
    const auto started = std::chrono::steady_clock::now();
    t->start();
    const auto outcome = reports.outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::optional<QString>(QStringLiteral("The request timed out.")));
    // The timeout must not fire earlier than the smaller of the two limits.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::min(GetParam().limits.idle, GetParam().limits.total));
}

// In BusyButEndless, heartbeats every 50 ms mean the stream is never silent for 400 ms, so only
// the 1200 ms limit can end the turn.
INSTANTIATE_TEST_SUITE_P(Table, TransportLimit, testing::Values(
    LimitCase{"IdleStream", R"({"prompt":{"events":[)" BUSY R"(]}})", {400ms, 60s}},
    LimitCase{"BusyButEndless", R"({"stream":{"heartbeatMs":50},"prompt":{"events":[)" BUSY R"(]}})", {400ms, 1200ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, CancelStopsTheTurnAndReportsNothing)
{
    test::FakeOpenCodeServer server(promptScenario({busy(), textPart("partial")}), m_directory, kPassword);
    Reports reports;
    auto t = transport(server.port(), reports);
    t->start();
    // Polls for up to 200 × 10 ms = 2 s until the session, native_phase and text records have all
    // arrived.
    for (int i = 0; i < 200 && reports.recordList().size() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reports.recordList().size(), 3);
    t->cancel();
    // A second cancel must be harmless.
    t->cancel();
    // No finish may come within 300 ms after the cancel.
    EXPECT_FALSE(reports.outcome(300ms).has_value());
    // Destroying the transport after the cancel must not report either.
    t.reset();
    EXPECT_EQ(reports.finishes(), 0);
}

TEST_F(TransportTest, RefusedConnectionReportsThePlatformReason)
{
    // Binding to port 0 takes a free port; closing it leaves that port with nothing listening, so
    // connecting is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int port = closed.serverPort();
    closed.close();
    Reports reports;
    auto t = transport(port, reports);
    t->start();
    const auto outcome = reports.outcome();
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    // The reason is checked only for the word "refused", since its exact text comes from the
    // platform's socket error.
    EXPECT_TRUE(outcome->value().contains(QLatin1String("refused"), Qt::CaseInsensitive)) << outcome->value().toStdString();
}

TEST(OpenCodePromptBody, SplitsProviderAndModel)
{
    struct Case {
        std::optional<QString> model;
        const char* body; // nullptr: fails
    } cases[] = {
        {std::nullopt, R"({"parts":[{"type":"text","text":"p"}]})"},
        {QString(), R"({"parts":[{"type":"text","text":"p"}]})"},
        {QStringLiteral("fake/fake-model"), R"({"parts":[{"type":"text","text":"p"}],"model":{"providerID":"fake","modelID":"fake-model"}})"},
        {QStringLiteral("openrouter/meta/llama:free"), R"({"parts":[{"type":"text","text":"p"}],"model":{"providerID":"openrouter","modelID":"meta/llama:free"}})"},
        {QStringLiteral("///a/b"), R"({"parts":[{"type":"text","text":"p"}],"model":{"providerID":"a","modelID":"b"}})"},
        {QStringLiteral("fake"), nullptr},
        {QStringLiteral("fake/"), nullptr},
        {QStringLiteral("//"), nullptr},
    };
    for (const Case& c : cases) {
        const auto body = OpenCodeLiveTransport::promptBody(QStringLiteral("p"), c.model);
        if (c.body) {
            ASSERT_TRUE(body.has_value()) << c.model.value_or(QStringLiteral("(none)")).toStdString();
            EXPECT_EQ(*body, object(c.body));
        } else {
            // Every failing case has a model set, so c.model holds a value here.
            ASSERT_FALSE(body.has_value()) << c.model->toStdString();
            EXPECT_EQ(body.error(), QStringLiteral("OpenCode model must use provider/model."));
        }
    }
}

} // namespace
