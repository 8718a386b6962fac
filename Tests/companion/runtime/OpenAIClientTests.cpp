// The published `openai` client (npm, run by node, retries off) against the chat completions and
// Responses endpoints, over real HTTP on 127.0.0.1: plain and streamed answers, the stream helpers,
// error answers, and a client that leaves in the middle of a stream.
#include "companion/runtime/GenerationFixture.h"
#include "support/ChildProcessGuard.h"
#include "support/CompanionHTTPBridge.h"
#include "support/JsonLinePeer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>

#include <thread>

using namespace pindrel;
using test::userSays;

namespace {

const QString reasoningText = QStringLiteral("The user wants a tiny web page. I will write index.html with the write tool.");

// Fixture that serves the generation runtime over real HTTP and drives it with the node client
// process. The bridge is built before the client because the client's environment carries the
// bridge's base URL.
class OpenAIClient : public test::GenerationRuntime {
protected:
    void SetUp() override
    {
        GenerationRuntime::SetUp();
        // A missing package stops SetUp here with the hint below, before the bridge or the node
        // process is started.
        ASSERT_TRUE(QFile::exists(QStringLiteral(PINDREL_SOURCE_DIR "/Tests/peers/node_modules/openai/package.json")))
            << "the npm test peers are not installed (scripts/setup installs them)";
        // Stands where the relay will: the two generation routes, everything else 404.
        m_bridge = std::make_unique<test::CompanionHTTPBridge>([this](const CompanionHTTPRequest& request) {
            // The query string is cut off before matching and the method is compared upper-cased,
            // so "post /v1/responses?x=1" still reaches responses().
            const QString path = request.path.section(QLatin1Char('?'), 0, 0);
            if (request.method.toUpper() == QLatin1String("POST") && path == QLatin1String("/v1/chat/completions"))
                return m_runtime->chatCompletion(request);
            if (request.method.toUpper() == QLatin1String("POST") && path == QLatin1String("/v1/responses"))
                return m_runtime->responses(request);
            return CompanionHTTPResponse::json(404, QJsonObject{{"error", "not_found"}});
        });
        // The published client reads OPENAI_BASE_URL from its environment. "/v1" is appended
        // because the routes above are matched with their "/v1" prefix and the client adds only
        // the endpoint's own path.
        m_client = std::make_unique<test::JsonLinePeer>(QStringLiteral("openai-client.mjs"),
                                                        QStringList{QStringLiteral("OPENAI_BASE_URL=") + m_bridge->baseURL() + "/v1"});
        ASSERT_TRUE(m_client->isRunning());
    }
    void TearDown() override
    {
        // The client is stopped before the bridge, so it sends no request to a bridge that is
        // already gone.
        m_client.reset();
        m_bridge.reset();
    }

    QJsonObject client(const QString& operation, const QJsonObject& params) const
    {
        // Each call is one JSON line of {operation, params}. The reply is whatever the script
        // returns for that operation: "result", "chunks", "events", "contents"/"final" or "error".
        // The 120 s bound covers a whole streamed turn.
        return m_client->send({{"operation", operation}, {"params", params}}, std::chrono::seconds(120));
    }

    // Waits (at most 10 s) until the client is the only child process left.
    bool onlyTheClientRuns() const
    {
        // 1000 polls of 10 ms give the 10 s. The comparison is with a one-element vector, so any
        // harness child still alive, or a client that has already exited, keeps the answer false.
        for (int i = 0; i < 1000; ++i) {
            if (test::liveChildren() == std::vector<pid_t>{m_client->pid()})
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<test::CompanionHTTPBridge> m_bridge;
    std::unique_ptr<test::JsonLinePeer> m_client;
};

// Chat request body. The model defaults to "codex" and userSays builds the messages array from the
// prompt.
QJsonObject chatParams(const QString& prompt, const QString& model = QStringLiteral("codex"))
{
    return {{"model", model}, {"messages", userSays(prompt)}};
}

QJsonObject responsesParams(const QString& prompt, const QString& model = QStringLiteral("codex"))
{
    // The instructions reach the harness as a "System:" line before the input, as the prompt check
    // in CreatesResponsesPlainAndStreamed shows.
    return {{"model", model}, {"input", prompt}, {"instructions", "Be brief."}};
}

} // namespace

TEST_F(OpenAIClient, CreatesChatCompletionsPlainAndStreamed)
{
    // A model other than the default, so the echo checked below shows the answer names the
    // requested model.
    const QJsonObject plain = client("chat", chatParams("make a page", "p-agent-auto"));
    const QJsonObject result = plain.value("result").toObject();
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(plain).toJson().toStdString();
    EXPECT_TRUE(result.value("id").toString().startsWith("chatcmpl_"));
    EXPECT_EQ(result.value("model").toString(), "p-agent-auto");
    const QJsonObject message = result.value("choices").toArray().at(0).toObject().value("message").toObject();
    EXPECT_EQ(message.value("content").toString(), "Done.");
    // The plain answer carries the turn's reasoning separately from its content.
    EXPECT_EQ(message.value("reasoning_content").toString(), reasoningText);

    const QJsonObject streamed = client("chat-stream", chatParams("make a page"));
    ASSERT_FALSE(streamed.contains("error")) << QJsonDocument(streamed).toJson().toStdString();
    const QJsonArray chunks = streamed.value("chunks").toArray();
    // The checks below need a role chunk first, a finish chunk last and at least one tool event in
    // between.
    ASSERT_GE(chunks.size(), 4);
    QString content;
    int tools = 0;
    for (const QJsonValue& value : chunks) {
        const QJsonObject chunk = value.toObject();
        // Tool events share the stream but are typed "pindrel.tool" and have no choices. They are
        // counted and skipped, so they add nothing to the content.
        if (chunk.value("type").toString() == QLatin1String("pindrel.tool")) {
            ++tools;
            EXPECT_EQ(chunk.value("choices").toArray().size(), 0);
            EXPECT_FALSE(chunk.value("name").toString().isEmpty());
            continue;
        }
        EXPECT_EQ(chunk.value("object").toString(), "chat.completion.chunk");
        // A chunk with no content in its delta adds an empty string, so only the text deltas make
        // up "Done.".
        content += chunk.value("choices").toArray().at(0).toObject().value("delta").toObject().value("content").toString();
    }
    EXPECT_EQ(content, "Done.");
    EXPECT_GE(tools, 1) << "Codex's file change is reported";
    EXPECT_EQ(chunks.first().toObject().value("choices").toArray().at(0).toObject().value("delta").toObject().value("role").toString(),
              "assistant");
    EXPECT_EQ(chunks.last().toObject().value("choices").toArray().at(0).toObject().value("finish_reason").toString(), "stop");
}

// The client's stream helper reads every frame as a chunk: the tool events' empty "choices" let it
// through them to the final completion.
TEST_F(OpenAIClient, TheChatStreamHelperGetsThroughToolEvents)
{
    // "contents" are the text pieces the helper handed out one by one; "final" is the completion
    // it assembled at the end.
    const QJsonObject helped = client("chat-helper", chatParams("make a page"));
    ASSERT_FALSE(helped.contains("error")) << QJsonDocument(helped).toJson().toStdString();
    QString content;
    for (const QJsonValue& piece : helped.value("contents").toArray())
        content += piece.toString();
    EXPECT_EQ(content, "Done.");
    const QJsonObject final = helped.value("final").toObject();
    EXPECT_TRUE(final.value("id").toString().startsWith("chatcmpl_")) << "the completion's own id, not a tool's";
    EXPECT_EQ(final.value("choices").toArray().at(0).toObject().value("message").toObject().value("content").toString(), "Done.");
    EXPECT_EQ(final.value("choices").toArray().at(0).toObject().value("finish_reason").toString(), "stop");
}

TEST_F(OpenAIClient, CreatesResponsesPlainAndStreamed)
{
    const QJsonObject plain = client("responses", responsesParams("make a page"));
    const QJsonObject result = plain.value("result").toObject();
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(plain).toJson().toStdString();
    EXPECT_EQ(result.value("output_text").toString(), "Done.") << "the client's own reading of the output";
    EXPECT_EQ(result.value("output").toArray().size(), 2);
    // m_turns records every prompt the harness received. The instructions and the input are joined
    // by a blank line after "System: ".
    EXPECT_EQ(m_turns.requests().back().prompt, "System: Be brief.\n\nmake a page");

    const QJsonObject streamed = client("responses-stream", responsesParams("make a page"));
    ASSERT_FALSE(streamed.contains("error")) << QJsonDocument(streamed).toJson().toStdString();
    const QJsonArray events = streamed.value("events").toArray();
    ASSERT_FALSE(events.isEmpty());
    QString text;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const QJsonObject event = events[i].toObject();
        // sequence_number must equal the index: it starts at 0 and has no gaps, tool events
        // included.
        EXPECT_EQ(event.value("sequence_number").toInteger(-1), i);
        if (event.value("type").toString() == QLatin1String("response.output_text.delta"))
            text += event.value("delta").toString();
    }
    EXPECT_EQ(text, "Done.");
    EXPECT_EQ(events.first().toObject().value("type").toString(), "response.created");
    EXPECT_EQ(events.last().toObject().value("type").toString(), "response.completed");
}

// The Responses stream helper builds its final response from the events. It knows no event types
// but its own: the first "pindrel.tool" event of a turn that uses a tool ends it with an error (the
// plain stream above reads such a turn whole).
TEST_F(OpenAIClient, TheResponsesStreamHelperBuildsTheFinalResponseOfATurnWithoutTools)
{
    // The "NOTOOLS" prompt makes the turn answer without any tool event, so the helper can read
    // the stream to its end.
    const QJsonObject helped = client("responses-helper", responsesParams("NOTOOLS"));
    ASSERT_FALSE(helped.contains("error")) << QJsonDocument(helped).toJson().toStdString();
    QString text;
    for (const QJsonValue& delta : helped.value("deltas").toArray())
        text += delta.toString();
    EXPECT_EQ(text, "Done.");
    const QJsonObject final = helped.value("final").toObject();
    EXPECT_EQ(final.value("output_text").toString(), "Done.");
    EXPECT_EQ(final.value("status").toString(), "completed");

    // The same helper on a turn that uses a tool. The reply has no "result", only the error the
    // helper raised.
    const QJsonObject withTool = client("responses-helper", responsesParams("make a page"));
    const QString message = withTool.value("error").toObject().value("message").toString();
    EXPECT_TRUE(message.startsWith("Unhandled response stream event") && message.contains("pindrel.tool"))
        << QJsonDocument(withTool).toJson().toStdString();
}

TEST_F(OpenAIClient, SeesRefusalsAndFailuresAsErrors)
{
    QJsonObject options = chatParams("hi");
    // The harness route refuses sampling options such as temperature with 400 instead of ignoring
    // them.
    options.insert("temperature", 0.3);
    const QJsonObject refused = client("chat", options).value("error").toObject();
    EXPECT_EQ(refused.value("status").toInt(), 400);
    EXPECT_EQ(refused.value("type").toString(), "unsupported_harness_options");

    // No route serves the "hermes" model, so the request is answered 503 before any turn runs.
    const QJsonObject unavailable = client("responses", responsesParams("hi", "hermes")).value("error").toObject();
    EXPECT_EQ(unavailable.value("status").toInt(), 503);
    EXPECT_EQ(unavailable.value("type").toString(), "no_eligible_route");

    // The "FAIL" prompt makes the turn fail with a permission error, which comes back as 502 with
    // that error's type.
    const QJsonObject failedTurn = client("chat", chatParams("FAIL")).value("error").toObject();
    EXPECT_EQ(failedTurn.value("status").toInt(), 502);
    EXPECT_EQ(failedTurn.value("type").toString(), "harness_permission_denied");

    // Streamed: the chat stream ends with an error frame, which the client raises; the Responses
    // stream ends with "response.failed".
    const QJsonObject chatStream = client("chat-stream", chatParams("FAIL"));
    EXPECT_EQ(chatStream.value("error").toObject().value("code").toString(), "harness_permission_denied")
        << QJsonDocument(chatStream).toJson().toStdString();
    const QJsonArray events = client("responses-stream", responsesParams("FAIL")).value("events").toArray();
    ASSERT_FALSE(events.isEmpty());
    const QJsonObject failed = events.last().toObject();
    EXPECT_EQ(failed.value("type").toString(), "response.failed");
    EXPECT_EQ(failed.value("response").toObject().value("error").toObject().value("code").toString(), "harness_permission_denied");
}

// A client that leaves in the middle of a stream closes its connection: the turn is cancelled and
// its harness, which would otherwise stay silent for 30 s, stopped.
TEST_F(OpenAIClient, LeavingAStreamStopsTheHarness)
{
    // Both stream kinds run the same scenario. The "PARTIAL" prompt sends some output and then
    // leaves the harness running without finishing.
    const struct {
        const char* operation;
        QJsonObject params;
    } cases[] = {
        {"chat-stream-abort", chatParams("PARTIAL")},
        {"responses-stream-abort", responsesParams("PARTIAL")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const QJsonObject seen = client(c.operation, c.params);
        ASSERT_FALSE(seen.contains("error")) << QJsonDocument(seen).toJson().toStdString();
        // At least one of the two lists is non-empty, so the client read part of the stream before
        // it closed the connection.
        EXPECT_FALSE(seen.value("chunks").toArray().isEmpty() && seen.value("events").toArray().isEmpty());
        // The client closed its connection; the harness goes with it.
        EXPECT_TRUE(onlyTheClientRuns());
    }
}
