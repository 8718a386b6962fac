/*
 * Tests model listing from a Codex app server that speaks line-delimited JSON-RPC over the child's
 * standard streams. CatalogRPC is tested alone: output chunks are appended, split at newlines and
 * stored as replies by integer id. response then waits until the reply with that id arrives, the
 * deadline passes or the output is closed. codexModels runs against a scripted fake server whose
 * behaviour is chosen by FAKE_CODEX_MODE and which logs every message it receives. The tests
 * therefore check both the models returned and the requests sent: initialize, initialized, then
 * paged model/list calls. The failure cases check the error kind and that no child remains.
 */
#include "harness/CodexModelListing.h"
#include "support/ChildProcessGuard.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

QString fakeServer()
{
    return test::fixturePath(QStringLiteral("catalog/fake-codex-app-server"));
}

// Runs the fake app server in `mode`; the lines it received are in log().
class FakeCodex {
public:
    // The environment is built whole, with only PATH and the fake server's own variables. The log
    // and pages files live in the temporary folder, so every FakeCodex starts from fresh files.
    explicit FakeCodex(const char* mode, const QByteArray& pages = {})
    {
        m_environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                         {QStringLiteral("FAKE_CODEX_MODE"), QString::fromLatin1(mode)},
                         {QStringLiteral("FAKE_CODEX_LOG"), m_dir.filePath(QStringLiteral("log"))},
                         {QStringLiteral("FAKE_CODEX_RECORDING"),
                          test::fixturePath(QStringLiteral("harness-output/codex-app-server/exchange.jsonl"))}};
        // FAKE_CODEX_PAGES is set only when pages are given; each element of that JSON array
        // answers one model/list request, in order.
        if (!pages.isEmpty()) {
            QFile file(m_dir.filePath(QStringLiteral("pages.json")));
            if (file.open(QIODevice::WriteOnly))
                file.write(pages);
            m_environment.insert(QStringLiteral("FAKE_CODEX_PAGES"), file.fileName());
        }
    }

    // The default limits are generous so a slow machine does not fail the ordinary cases; the
    // failure tests pass limits of their own.
    std::expected<QList<DiscoveredModel>, CodexListingError> list(const CodexListingLimits& limits = {5'000ms, 2'000ms})
    {
        return codexModels(fakeServer(), m_environment, limits);
    }

    // The messages the server received, parsed.
    QList<QJsonObject> log() const
    {
        QList<QJsonObject> messages;
        QFile file(m_dir.filePath(QStringLiteral("log")));
        if (!file.open(QIODevice::ReadOnly))
            return messages;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                messages.append(QJsonDocument::fromJson(line).object());
        }
        return messages;
    }

private:
    // Declared before m_environment, which the constructor fills with paths inside this folder.
    QTemporaryDir m_dir;
    EnvironmentMap m_environment;
};

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Every model gets the provider "openai", which is what the Codex listing reports for each entry.
QList<DiscoveredModel> models(std::initializer_list<std::pair<const char*, const char*>> items)
{
    QList<DiscoveredModel> result;
    for (const auto& [id, name] : items)
        result.append({QString::fromUtf8(id), QString::fromUtf8(name), QStringLiteral("openai")});
    return result;
}

} // namespace

// A reply counts only once its line ends in a newline, and one line may be split across any number
// of appended chunks. In the case of notifications and garbage, several lines are ignored:
// non-JSON text, objects without an id, arrays, blank lines, the string id "2" and the
// non-integral 2.5. Only the later integer id 2 is stored, while 5.0 still matches id 5.
TEST(CatalogRPC, StoresRepliesFromCompleteLines)
{
    const struct {
        const char* name;
        std::vector<QByteArray> chunks;
        qint64 id;
        std::optional<QJsonObject> result; // nullopt: no reply
    } cases[] = {
        {"one line", {R"({"id":1,"result":{"a":1}})" "\n"}, 1, parse(R"({"a":1})")},
        {"a line in two chunks", {R"({"id":1,"res)", R"(ult":{"a":2}})" "\n"}, 1, parse(R"({"a":2})")},
        {"a line in many chunks", {"{", "\"id\"", ":3,", "\"result\":{}", "}", "\n"}, 3, QJsonObject{}},
        {"no newline yet", {R"({"id":1,"result":{}})"}, 1, std::nullopt},
        {"two replies in one chunk, the second wanted",
         {R"({"id":1,"result":{"n":1}})" "\n" R"({"id":2,"result":{"n":2}})" "\n"}, 2, parse(R"({"n":2})")},
        {"notifications and garbage between",
         {"not json\n{\"method\":\"configWarning\"}\n[1,2]\n\n{\"id\":\"2\",\"result\":{}}\n{\"id\":2.5,\"result\":{}}\n",
          R"({"id":2,"result":{"ok":true}})" "\n"},
         2, parse(R"({"ok":true})")},
        {"a later reply replaces one not taken yet",
         {R"({"id":4,"result":{"n":1}})" "\n" R"({"id":4,"result":{"n":2}})" "\n"}, 4, parse(R"({"n":2})")},
        {"an integral number written as a decimal", {R"({"id":5.0,"result":{}})" "\n"}, 5, QJsonObject{}},
    };
    for (const auto& c : cases) {
        CatalogRPC rpc;
        for (const QByteArray& chunk : c.chunks)
            rpc.append(chunk);
        // Everything has already been appended, so 30 ms only bounds how long a missing reply is
        // waited for.
        const auto reply = rpc.response(c.id, 30ms);
        if (c.result) {
            ASSERT_TRUE(reply.has_value()) << c.name;
            EXPECT_EQ(*reply, *c.result) << c.name;
            // A reply is taken once.
            EXPECT_FALSE(rpc.response(c.id, 1ms).has_value()) << c.name;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.name;
            // Code 2 is the no-reply failure; ReplyFailures shows its message and code 1 for a
            // reply without a result.
            EXPECT_EQ(reply.error().code(), 2) << c.name;
        }
    }
}

TEST(CatalogRPC, ReplyFailures)
{
    CatalogRPC rpc;
    // An error reply and a reply whose result is an array both count as a reply without a result.
    rpc.append(R"({"id":1,"error":{"code":-32600,"message":"bad"}})" "\n" R"({"id":2,"result":[1]})" "\n");
    for (qint64 id : {1, 2}) {
        const auto reply = rpc.response(id, 10ms);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind, CodexListingError::Kind::replyWithoutResult);
        EXPECT_EQ(reply.error().code(), 1);
        EXPECT_EQ(reply.error().message(), QStringLiteral("PindrelCatalog error 1"));
    }

    // A reply that arrives while the caller waits is handed over; the wait has one deadline.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        // The reply with id 9 arrives first and is stored without ending the wait for id 3. The
        // reply with id 3 comes about 100 ms in, well inside the single 5 s deadline.
        rpc.append(R"({"id":9,"result":{}})" "\n");
        std::this_thread::sleep_for(50ms);
        rpc.append(R"({"id":3,"result":{"late":true}})" "\n");
    });
    const auto reply = rpc.response(3, 5s);
    // Joined before the assertions so the thread never outlives rpc.
    late.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, parse(R"({"late":true})"));

    // Once the output has ended nothing more can arrive: waiting fails at once.
    rpc.close();
    const auto started = std::chrono::steady_clock::now();
    const auto missing = rpc.response(4, 5s);
    // After close the wait ends far sooner than its 5 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), 2);
    EXPECT_EQ(missing.error().message(), QStringLiteral("PindrelCatalog error 2"));
}

// The fake server plays back a recorded real exchange; the 11 models keep the order in which the
// server listed them.
TEST(CodexModelListing, ReplaysTheRecordedExchange)
{
    FakeCodex codex("recorded");
    const auto listed = codex.list();
    ASSERT_TRUE(listed.has_value()) << listed.error().message().toStdString();
    ASSERT_EQ(listed->size(), 11);
    EXPECT_EQ(listed->first(), (DiscoveredModel{QStringLiteral("gpt-6.2-sol"), QStringLiteral("GPT-6.2-Sol"), QStringLiteral("openai")}));
    EXPECT_EQ(listed->at(2).name, QStringLiteral("GPT-6.1 Terra"));
    EXPECT_EQ(listed->last().modelID, QStringLiteral("gpt-5.5"));

    // What we sent is what the real server was sent when the exchange was recorded.
    const QList<QJsonObject> sent = codex.log();
    // Three messages in order: initialize with id 1, the initialized notification without an id,
    // and the first model/list with id 2.
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], parse(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"pindrel_catalog","version":"1"}}})"));
    EXPECT_EQ(sent[1], parse(R"({"method":"initialized"})"));
    EXPECT_EQ(sent[2], parse(R"({"id":2,"method":"model/list","params":{"limit":100,"includeHidden":false}})"));
}

// In these cases only a boolean true hides a model, so "hidden":"yes" keeps m. A missing or
// non-text model falls back to id, but an empty model string skips the entry. A missing
// displayName falls back to the id, while an empty one stays empty. Paging stops on an empty or
// null nextCursor, or after the page whose cursor was already seen. A page whose data is not
// entirely objects yields no models, yet its cursor is still followed.
TEST(CodexModelListing, ReadsPages)
{
    const struct {
        const char* name;
        const char* pages;
        QList<DiscoveredModel> expected;
        int listRequests;
    } cases[] = {
        {"hidden models are skipped",
         R"([{"data":[{"model":"a","displayName":"A"},{"model":"h","hidden":true},{"model":"b","displayName":"B","hidden":false}]}])",
         models({{"a", "A"}, {"b", "B"}}), 1},
        {"id stands in for model; names default to the id; empty ids are skipped",
         R"([{"data":[{"id":"by-id"},{"model":"","id":"x"},{"model":7,"id":"num"},{"id":"n","displayName":""},{"displayName":"none"},{"model":"m","hidden":"yes"}]}])",
         models({{"by-id", "by-id"}, {"num", "num"}, {"n", ""}, {"m", "m"}}), 1},
        {"pages follow the cursor; the same model twice stays twice",
         R"([{"data":[{"model":"a"}],"nextCursor":"c1"},{"data":[{"model":"a"},{"model":"b"}],"nextCursor":"c2"},{"data":[{"model":"c"}],"nextCursor":""}])",
         models({{"a", "a"}, {"a", "a"}, {"b", "b"}, {"c", "c"}}), 3},
        {"a repeated cursor ends paging after its page",
         R"([{"data":[{"model":"a"}],"nextCursor":"x"},{"data":[{"model":"b"}],"nextCursor":"y"},{"data":[{"model":"c"}],"nextCursor":"x"},{"data":[{"model":"never"}]}])",
         models({{"a", "a"}, {"b", "b"}, {"c", "c"}}), 3},
        {"data that is not a list of objects is an empty page",
         R"([{"data":[{"model":"a"},"b"],"nextCursor":"c1"},{"data":{"model":"x"},"nextCursor":"c2"},{"data":[{"model":"z"}],"nextCursor":null}])",
         models({{"z", "z"}}), 3},
    };
    for (const auto& c : cases) {
        FakeCodex codex("pages", QByteArray(c.pages));
        const auto listed = codex.list();
        ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().message().toStdString();
        EXPECT_EQ(*listed, c.expected) << c.name;
        QStringList cursors;
        int listRequests = 0;
        for (const QJsonObject& message : codex.log()) {
            if (message.value(QStringLiteral("method")).toString() != u"model/list")
                continue;
            ++listRequests;
            const QJsonObject params = message.value(QStringLiteral("params")).toObject();
            // The ids count on from initialize's id 1, so the nth model/list request carries id n
            // + 1.
            EXPECT_EQ(message.value(QStringLiteral("id")).toInt(), listRequests + 1) << c.name;
            EXPECT_EQ(params.value(QStringLiteral("limit")).toInt(), 100) << c.name;
            EXPECT_EQ(params.value(QStringLiteral("includeHidden")), QJsonValue(false)) << c.name;
            // "-" marks a request sent without a cursor; only the first request may lack one.
            cursors.append(params.value(QStringLiteral("cursor")).toString(QStringLiteral("-")));
        }
        EXPECT_EQ(listRequests, c.listRequests) << c.name;
        EXPECT_EQ(cursors.value(0), QStringLiteral("-")) << c.name;
    }
}

// The endless mode always offers a next cursor, so only the cap of 100 list requests stops paging.
// That gives 102 messages (initialize, initialized and 100 list requests) and one model per page
// up to m100. The hundredth request carries cursor c99.
TEST(CodexModelListing, AskForAtMostAHundredPages)
{
    FakeCodex codex("endless");
    const auto listed = codex.list();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 100);
    EXPECT_EQ(listed->last().modelID, QStringLiteral("m100"));
    const QList<QJsonObject> sent = codex.log();
    ASSERT_EQ(sent.size(), 102);
    EXPECT_EQ(sent.last().value(QStringLiteral("params")).toObject().value(QStringLiteral("cursor")).toString(),
              QStringLiteral("c99"));
}

TEST(CodexModelListing, FailuresEndTheExchangeAndLeaveNoChild)
{
    // A server that answers gets all the time a loaded machine needs; one that never answers is
    // given up on soon.
    const CodexListingLimits answers{20'000ms, 300ms};
    // Only the first limit differs between the two sets, following the comment above.
    const CodexListingLimits silent{400ms, 300ms};
    const struct {
        const char* name;
        const char* mode;
        const char* pages;
        CodexListingError::Kind kind;
        // Refers to the two local limit objects, which outlive the table.
        const CodexListingLimits& limits;
    } cases[] = {
        {"an error reply to initialize", "init-error", nullptr, CodexListingError::Kind::replyWithoutResult, answers},
        {"no reply to initialize", "silent", nullptr, CodexListingError::Kind::noReply, silent},
        {"no reply, and SIGTERM ignored", "stubborn", nullptr, CodexListingError::Kind::noReply, silent},
        // Depending on how soon it is gone, writing to it or waiting for its reply fails.
        {"the server exits at once", "exit", nullptr, CodexListingError::Kind::noReply, answers},
        // Models of earlier pages are dropped with the failure.
        {"a later page without a result", "pages", R"([{"data":[{"model":"a"}],"nextCursor":"c"},[]])",
         CodexListingError::Kind::replyWithoutResult, answers},
    };
    for (const auto& c : cases) {
        FakeCodex codex(c.mode, c.pages ? QByteArray(c.pages) : QByteArray());
        const auto listed = codex.list(c.limits);
        ASSERT_FALSE(listed.has_value()) << c.name;
        // A server that is already gone can also fail the write, so writeFailed with a message is
        // accepted for that mode.
        if (std::string_view(c.mode) == "exit" && listed.error().kind == CodexListingError::Kind::writeFailed) {
            EXPECT_FALSE(listed.error().message().isEmpty());
        } else {
            EXPECT_EQ(listed.error().kind, c.kind) << c.name;
        }
        // The server was stopped and reaped before the listing returned.
        EXPECT_TRUE(test::liveChildren().empty()) << c.name;
    }
}

TEST(CodexModelListing, ALaunchFailureIsReported)
{
    QTemporaryDir dir;
    // A program path that does not exist gives launchFailed with a message, under the default
    // limits.
    const auto listed = codexModels(dir.filePath(QStringLiteral("codex")), {});
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, CodexListingError::Kind::launchFailed);
    EXPECT_FALSE(listed.error().message().isEmpty());
}
