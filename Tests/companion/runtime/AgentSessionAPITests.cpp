// The agent-session API under "/opencode/": routes, request checks and answers that need no run.

#include "companion/runtime/AgentSessionFixture.h"

using namespace pindrel;
using test::AgentSessionFixture;

namespace {

// The fixture is used unchanged; these tests need no extra helpers.
class AgentSessionAPI : public AgentSessionFixture {};

// Headers carried by every JSON answer in these tests, refusals included.
const CompanionHTTPHeaders jsonHeaders{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};

} // namespace

TEST_F(AgentSessionAPI, TheProviderDocumentListsTheInstalledHarnessesButOllama)
{
    // pi, claude and ollama are installed, but only pi and claude appear as models.
    start(makeRunner({HarnessKind::pi, HarnessKind::claude, HarnessKind::ollama}));
    const CompanionHTTPResponse provider = call("GET", "/opencode/provider");
    EXPECT_EQ(provider.status, 200);
    EXPECT_EQ(provider.headers, jsonHeaders);
    // A lower-case method and the other path both give the same body.
    EXPECT_EQ(call("get", "/opencode/config/providers").body, provider.body) << "the same document, any letter case";

    const QJsonObject document = json(provider).toObject();
    const QString pi = MacHarnessRoute{HarnessKind::pi, std::nullopt}.id();
    const QString claude = MacHarnessRoute{HarnessKind::claude, std::nullopt}.id();
    // Models are keyed by ID: "o-vrane-auto" plus one per listed harness. Route IDs come from
    // MacHarnessRoute, so the test follows its format.
    const QJsonObject models{{"o-vrane-auto", QJsonObject{{"id", "o-vrane-auto"}, {"name", "O-Vrane Auto"}}},
                             {pi, QJsonObject{{"id", pi}, {"name", "Pi"}}},
                             {claude, QJsonObject{{"id", claude}, {"name", "Claude Code"}}}};
    EXPECT_EQ(document, (QJsonObject{{"all", QJsonArray{QJsonObject{{"id", "pindrel"}, {"name", "Pindrel"}, {"models", models}}}},
                                     {"default", QJsonObject{{"pindrel", "o-vrane-auto"}}},
                                     {"connected", QJsonArray{"pindrel"}}}));

    // Known paths with another method go on to the session routes.
    for (const auto& [method, path] : {std::pair{"POST", "/opencode/provider"}, std::pair{"PUT", "/opencode/session"},
                                       std::pair{"POST", "/opencode/session/status"}}) {
        // With a method other than the listed one, "provider" and "status" are read as session
        // IDs, and no session has them.
        const CompanionHTTPResponse refused = call(method, path);
        EXPECT_EQ(refused.status, 404) << method << " " << path;
        EXPECT_EQ(refused.body, R"({"error":"session_not_found"})");
        EXPECT_EQ(refused.headers, jsonHeaders);
    }
}

TEST_F(AgentSessionAPI, CreatingASessionTakesItsTitleFromTheBody)
{
    start();
    const QString flags = QString("🇫🇷").repeated(130); // one character each, four code units
    struct Case {
        const char* name;
        QString body;
        QString title;
    };
    // Titles are capped at 120 characters. 200 x's become 120, and 130 flags become 120 whole
    // flags. Counting by code points would keep 60 flags and counting by UTF-16 units would keep
    // 30. An empty body, a missing title or a non-text title gives "New session", while an empty
    // text title stays empty.
    const QList<Case> cases = {
        {"empty body", "", "New session"},
        {"title not text", R"({"title":5})", "New session"},
        {"no title", R"({"parentID":"x"})", "New session"},
        {"empty title", R"({"title":""})", ""},
        {"long title", QString(R"({"title":"%1"})").arg(QString("x").repeated(200)), QString("x").repeated(120)},
        {"long title of flags", QString(R"({"title":"%1"})").arg(flags), QString("🇫🇷").repeated(120)},
        {"an unpaired surrogate", R"({"title":"a\ud800b"})", QString("a") + QChar(QChar::ReplacementCharacter) + "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompanionHTTPResponse created = call("POST", "/opencode/session", c.body);
        ASSERT_EQ(created.status, 200);
        EXPECT_EQ(created.headers, jsonHeaders);
        const QJsonObject session = json(created).toObject();
        EXPECT_EQ(session.value("title").toString(), c.title);
        const QString id = session.value("id").toString();
        // The ID is a 36-character lower-case UUID without braces.
        EXPECT_EQ(id.size(), 36);
        EXPECT_EQ(id, id.toLower());
        EXPECT_FALSE(QUuid::fromString(id).isNull());
        // projectID, directory and version are fixed, and a new session has created equal to
        // updated.
        EXPECT_EQ(session, (QJsonObject{{"id", id}, {"title", c.title}, {"projectID", "pindrel"}, {"directory", workspaceFolder()},
                                        {"version", "1"},
                                        {"time", QJsonObject{{"created", qint64(1'780'000'000'123)}, {"updated", qint64(1'780'000'000'123)}}}}));
    }
    // An empty body creates a session, but a body that is not a JSON object is refused, including
    // "null" and broken JSON.
    for (const char* body : {"[1]", "\"title\"", "{", "null"}) {
        const CompanionHTTPResponse refused = call("POST", "/opencode/session", QString(body));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(errorCode(refused), "invalid_request");
    }
    // Refused bodies created nothing: the count equals the number of accepted cases.
    EXPECT_EQ(json(call("GET", "/opencode/session")).toArray().size(), cases.size());
}

TEST_F(AgentSessionAPI, SessionsAreListedNewestChangeFirst)
{
    start();
    const QString a = createSession("A");
    // A one-second gap keeps the two sessions from tying on time, so the order is decided.
    m_wallClock->advance(std::chrono::seconds(1));
    const QString b = createSession("B");
    const auto order = [this] {
        QStringList ids;
        for (const QJsonValue& session : json(call("GET", "/opencode/session")).toArray())
            ids.append(session.toObject().value("id").toString());
        return ids;
    };
    EXPECT_EQ(order(), (QStringList{b, a}));
    m_wallClock->advance(std::chrono::seconds(1));
    // Renaming moves A's updated time past B's, bringing A to the front.
    ASSERT_EQ(call("PATCH", "/opencode/session/" + a, QJsonObject{{"title", "A again"}}).status, 200);
    EXPECT_EQ(order(), (QStringList{a, b}));
}

TEST_F(AgentSessionAPI, SessionPathsAnswerTheSessionOrSayWhatIsMissing)
{
    start();
    const QString id = createSession("Paths");
    // The session as GET returns it; every 200 case must answer this same object.
    const QJsonValue session = json(call("GET", "/opencode/session/" + id));
    struct Case {
        QString method;
        QString path;
        int status;
        QString code; // empty: the session object
    };
    // Doubled and trailing slashes and a lower-case method still find the session. An unknown,
    // upper-case or braced ID gives "session_not_found". A known session with an unknown subpath
    // or method gives "not_found".
    const QList<Case> cases = {
        {"GET", "/opencode/session/" + id, 200, {}},
        {"GET", "/opencode/session/" + id + "/", 200, {}},
        {"get", "/opencode//session//" + id + "//", 200, {}},
        {"GET", "/opencode/session/not-a-uuid", 404, "session_not_found"},
        {"GET", "/opencode/session/" + QUuid::createUuid().toString(QUuid::WithoutBraces), 404, "session_not_found"},
        {"GET", "/opencode/session/" + id.toUpper(), 404, "session_not_found"},
        {"GET", "/opencode/session/{" + id + "}", 404, "session_not_found"},
        {"GET", "/opencode/sessions/" + id, 404, "session_not_found"},
        {"GET", "/opencode/event/" + id, 404, "session_not_found"},
        {"PUT", "/opencode/session/" + id, 404, "not_found"},
        {"GET", "/opencode/session/" + id + "/children", 404, "not_found"},
        {"GET", "/opencode/session/" + id + "/abort", 404, "not_found"},
        {"POST", "/opencode/session/" + id + "/message/extra", 404, "not_found"},
        {"DELETE", "/opencode/session/" + id + "/message", 404, "not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + " " + c.path).toStdString());
        const CompanionHTTPResponse answer = call(c.method, c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers, jsonHeaders);
        if (c.code.isEmpty())
            EXPECT_EQ(json(answer), session);
        else
            EXPECT_EQ(answer.body, QString(R"({"error":"%1"})").arg(c.code));
    }
}

TEST_F(AgentSessionAPI, RenamingChangesTheTitleOnlyForATextTitle)
{
    start();
    const QString id = createSession("Before");
    const QString path = "/opencode/session/" + id;
    // The five-second advance makes a real change visible in "updated".
    m_wallClock->advance(std::chrono::seconds(5));

    // An empty body is refused here, unlike an empty body when creating a session.
    const CompanionHTTPResponse empty = call("PATCH", path, QString());
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(errorCode(empty), "invalid_request");

    // A null title leaves both the title and "updated" as they were; 1,780,000,000,123 is still
    // the creation time.
    const CompanionHTTPResponse unchanged = call("PATCH", path, R"({"title":null})");
    EXPECT_EQ(unchanged.status, 200);
    EXPECT_EQ(json(unchanged).toObject().value("title").toString(), "Before");
    EXPECT_EQ(json(unchanged).toObject().value("time").toObject().value("updated").toInteger(), 1'780'000'000'123);

    const CompanionHTTPResponse renamed = call("PATCH", path, QJsonObject{{"title", QString("y").repeated(121)}});
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(json(renamed).toObject().value("title").toString(), QString("y").repeated(120));
    // 121 y's are cut to 120. "updated" is the creation time plus 5,000 ms.
    EXPECT_EQ(json(renamed).toObject().value("time").toObject().value("updated").toInteger(), 1'780'000'005'123);
    EXPECT_EQ(sessionOnDisk(id)->title, QString("y").repeated(120));
}

TEST_F(AgentSessionAPI, DeletingRemovesTheSessionOnce)
{
    start();
    const QString kept = createSession("Kept");
    const QString id = createSession("Gone");
    const CompanionHTTPResponse deleted = call("DELETE", "/opencode/session/" + id);
    EXPECT_EQ(deleted.status, 200);
    // A second delete of the same ID answers 404, and the other session stays on disk.
    EXPECT_EQ(deleted.body, "true");
    EXPECT_FALSE(sessionOnDisk(id).has_value());
    EXPECT_TRUE(sessionOnDisk(kept).has_value());
    const CompanionHTTPResponse again = call("DELETE", "/opencode/session/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(errorCode(again), "session_not_found");
}

TEST_F(AgentSessionAPI, AbortingWithNothingRunningAnswersFalseAndChangesNothing)
{
    start();
    const QString id = createSession();
    // The store's bytes are read before the abort so the test can check that nothing was
    // rewritten.
    const QByteArray before = [this] { QFile f(storeFile()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    const CompanionHTTPResponse aborted = call("POST", "/opencode/session/" + id + "/abort");
    EXPECT_EQ(aborted.status, 200);
    EXPECT_EQ(aborted.body, "false");
    EXPECT_EQ(status(id), (QJsonObject{{"type", "idle"}, {"error", ""}}));
    QFile after(storeFile());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
}

TEST_F(AgentSessionAPI, PromptBodiesAreCheckedInOrderBeforeAnythingRuns)
{
    // Only claude is installed, so the "pi" model has no route and gets 503.
    start(makeRunner({HarnessKind::claude}));
    const QString id = createSession();
    const QString path = "/opencode/session/" + id + "/message";
    const QString text = R"({"type":"text","text":"hi"})";
    // Exactly 2,000,000 bytes parse (the refusal then comes from a later check); one more never does.
    const QString prefix = QString(R"({"parts":[%1],"agent":"plan","messageID":")").arg(text);
    const QString largest = prefix + QString("x").repeated(2'000'000 - prefix.size() - 2) + "\"}";
    ASSERT_EQ(largest.toUtf8().size(), 2'000'000);
    const QString tooLarge = prefix + QString("x").repeated(2'000'000 - prefix.size() - 1) + "\"}";

    struct Case {
        const char* name;
        QString body;
        int status;
        QString code;
    };
    // The checks run in this order: parse and size, then part shape, then blank text, then options
    // (unknown members, agent, model shape), then the model's value, then route availability.
    // `largest` has valid parts and fails on its agent, which shows parts are checked before
    // options.
    const QList<Case> cases = {
        {"empty body", "", 400, "invalid_request"},
        {"an array", "[]", 400, "invalid_request"},
        {"one byte too large", tooLarge, 400, "invalid_request"},
        {"exactly the largest body", largest, 400, "unsupported_harness_options"},
        {"no parts", "{}", 400, "unsupported_prompt_parts"},
        {"empty parts", R"({"parts":[]})", 400, "unsupported_prompt_parts"},
        {"parts not a list", R"({"parts":{"type":"text","text":"hi"}})", 400, "unsupported_prompt_parts"},
        {"a part that is not an object", QString(R"({"parts":[%1,"hi"]})").arg(text), 400, "unsupported_prompt_parts"},
        {"a file part beside a text part", QString(R"({"parts":[%1,{"type":"file","url":"x"}]})").arg(text), 400, "unsupported_prompt_parts"},
        {"a text part without text", R"({"parts":[{"type":"text","text":5}]})", 400, "unsupported_prompt_parts"},
        {"blank text", R"({"parts":[{"type":"text","text":"  "}]})", 400, "empty_prompt"},
        {"blank lines", R"({"parts":[{"type":"text","text":" \n"},{"type":"text","text":"\t"}]})", 400, "empty_prompt"},
        {"an unknown member", QString(R"({"parts":[%1],"tools":{}})").arg(text), 400, "unsupported_harness_options"},
        {"another agent", QString(R"({"parts":[%1],"agent":"plan"})").arg(text), 400, "unsupported_harness_options"},
        {"an agent that is not text", QString(R"({"parts":[%1],"agent":5})").arg(text), 400, "unsupported_harness_options"},
        {"a model that is not an object", QString(R"({"parts":[%1],"model":"claude"})").arg(text), 400, "unsupported_harness_options"},
        {"a model member that is not text", QString(R"({"parts":[%1],"model":{"providerID":"pindrel","modelID":5}})").arg(text), 400,
         "unsupported_harness_options"},
        {"a model without modelID", QString(R"({"parts":[%1],"model":{"providerID":"pindrel"}})").arg(text), 400, "invalid_model"},
        {"another provider", QString(R"({"parts":[%1],"model":{"providerID":"openai","modelID":"claude"}})").arg(text), 400,
         "model_not_exposed"},
        {"no provider", QString(R"({"parts":[%1],"model":{"modelID":"claude"}})").arg(text), 400, "model_not_exposed"},
        {"an empty model id", QString(R"({"parts":[%1],"model":{"providerID":"pindrel","modelID":""}})").arg(text), 400, "invalid_model"},
        {"Ollama", QString(R"({"parts":[%1],"model":{"providerID":"pindrel","modelID":"ollama/qwen3"}})").arg(text), 400, "model_not_exposed"},
        {"a harness that is not installed", QString(R"({"parts":[%1],"model":{"providerID":"pindrel","modelID":"pi"}})").arg(text), 503,
         "no_eligible_route"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both routes give the same answer for every case.
        for (const QString& route : {QString("/message"), QString("/prompt_async")}) {
            const CompanionHTTPResponse refused = call("POST", "/opencode/session/" + id + route, c.body);
            EXPECT_EQ(refused.status, c.status);
            EXPECT_EQ(refused.body, QString(R"({"error":"%1"})").arg(c.code));
        }
    }
    // No refused prompt adds a message or stores a route.
    EXPECT_EQ(messages(id), QJsonArray()) << "a refused prompt changes nothing";
    EXPECT_TRUE(sessionOnDisk(id)->messages.isEmpty());
    EXPECT_EQ(sessionOnDisk(id)->route, std::nullopt);
}
