// POST /v1/chat/completions and POST /v1/responses as the runtime answers them: the body checks,
// the prompt built from the conversation, the complete and streamed answers of a harness turn, and
// the requests that go to Ollama instead.
#include "companion/runtime/GenerationFixture.h"
#include "companion/runtime/StreamFrames.h"
#include "harness/HarnessProcessBuilder.h"
#include "harness/HarnessPromptBudget.h"
#include "harness/HarnessRunner.h"
#include "support/FakeOllama.h"
#include "workspace/WorkspaceLayout.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace pindrel;
using namespace std::chrono_literals;
using test::streamFrames;
using Route = test::FakeOllama::Route;

namespace {

using test::bodyOf;
using test::errorCode;
using test::json;
using test::userSays;

// Gets the runtime, the fake Ollama and the turn recorder from GenerationRuntime; the anonymous
// namespace keeps this fixture name local to the file.
class GenerationEndpoint : public test::GenerationRuntime {};

} // namespace

// Every refusal, in the order a request meets the checks, with the status and code it answers.
TEST_F(GenerationEndpoint, RefusesWhatItCannotRun)
{
    // An image part; only its type matters for the unsupported_content case, so the data URL is
    // minimal.
    const QJsonObject image{{"type", "image_url"}, {"image_url", "data:,"}};
    // Each case gives the endpoint (responses selects /v1/responses), the raw body text, and the
    // expected status and code. Pairs of cases pin the order of the checks: NoModel also has
    // invalid messages and a sampling option but fails on the model, and LaterBadMessage fails on
    // the first message's numeric content before the second message's unknown role is looked at.
    const struct {
        const char* name;
        bool responses;
        QString body;
        int status;
        // The code the error body must carry, as both its message and its type.
        const char* code;
        // Header names match regardless of case and presence alone counts: the workspace cases
        // send a mixed-case name with a value and a lower-case name with an empty value, and both
        // are refused. An empty session id header is refused in its own right.
        CompanionHTTPHeaders headers = {};
    } cases[] = {
        {"NotJson", false, "{", 400, "invalid_request"},
        {"JsonArray", true, "[]", 400, "invalid_request"},
        {"NoModel", false, json(QJsonObject{{"messages", 5}, {"temperature", 1}}), 400, "model_required"},
        {"NumericModel", true, json(QJsonObject{{"model", 5}, {"input", "hi"}}), 400, "model_required"},
        {"RawModelInAWorkspace", false, json(QJsonObject{{"model", "ollama/llama3"}, {"messages", userSays("hi")}}), 400,
         "workspace_requires_agent_model", {{"X-Pindrel-WORKSPACE-Id", "w"}}},
        {"RawModelInAWorkspaceResponses", true, json(QJsonObject{{"model", "qwen3:4b-tool"}, {"input", "hi"}}), 400,
         "workspace_requires_agent_model", {{"x-pindrel-workspace-id", ""}}},
        {"EmptySessionId", false, json(QJsonObject{{"model", "o-vrane-auto"}, {"messages", userSays("hi")}}), 400,
         "invalid_session_id", {{"x-ovrane-session-id", ""}}},
        {"SamplingOption", false, json(QJsonObject{{"model", "codex"}, {"messages", userSays("hi")}, {"temperature", 0.2}}), 400,
         "unsupported_harness_options"},
        {"InstructionsOnChat", false, json(QJsonObject{{"model", "codex"}, {"messages", userSays("hi")}, {"instructions", "x"}}),
         400, "unsupported_harness_options"},
        {"MessagesOnResponses", true, json(QJsonObject{{"model", "codex"}, {"input", "hi"}, {"messages", userSays("hi")}}), 400,
         "unsupported_harness_options"},
        {"StreamAsNumber", false, json(QJsonObject{{"model", "codex"}, {"messages", userSays("hi")}, {"stream", 1}}), 400, "invalid_stream"},
        {"StreamAsText", true, json(QJsonObject{{"model", "codex"}, {"input", "hi"}, {"stream", "true"}}), 400, "invalid_stream"},
        {"StreamAsNull", false, json(QJsonObject{{"model", "codex"}, {"messages", userSays("hi")}, {"stream", QJsonValue::Null}}), 400,
         "invalid_stream"},
        {"StoreTrue", false, json(QJsonObject{{"model", "codex"}, {"messages", userSays("hi")}, {"store", true}}), 400, "unsupported_store"},
        {"StoreNull", true, json(QJsonObject{{"model", "codex"}, {"input", "hi"}, {"store", QJsonValue::Null}}), 400, "unsupported_store"},
        {"InstructionsAsNumber", true, json(QJsonObject{{"model", "codex"}, {"input", "hi"}, {"instructions", 3}}), 400,
         "invalid_instructions"},
        {"BareOllama", false, json(QJsonObject{{"model", "ollama"}, {"messages", userSays("hi")}}), 400, "model_not_exposed"},
        {"CapitalisedHarness", true, json(QJsonObject{{"model", "Codex"}, {"input", "hi"}}), 400, "model_not_exposed"},
        {"EmptyModelPart", false, json(QJsonObject{{"model", "codex/"}, {"messages", userSays("hi")}}), 400, "invalid_model"},
        {"NotInstalled", true, json(QJsonObject{{"model", "hermes"}, {"input", "hi"}}), 503, "no_eligible_route"},
        {"MessagesAsText", false, json(QJsonObject{{"model", "codex"}, {"messages", "hi"}}), 400, "invalid_messages"},
        {"MessagesWithANumber", false, json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{1}}}), 400, "invalid_messages"},
        {"NoMessages", false, json(QJsonObject{{"model", "codex"}}), 400, "invalid_messages"},
        {"EmptyMessages", false, json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray()}}), 400, "empty_messages"},
        {"EmptyInputList", true, json(QJsonObject{{"model", "codex"}, {"input", QJsonArray()}}), 400, "empty_messages"},
        {"ToolRole", false, json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "tool"}, {"content", "x"}}}}}),
         400, "unsupported_message"},
        {"CapitalisedRole", false, json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "User"}, {"content", "x"}}}}}),
         400, "unsupported_message"},
        {"NoRole", true, json(QJsonObject{{"model", "codex"}, {"input", QJsonArray{QJsonObject{{"content", "x"}}}}}), 400, "unsupported_message"},
        {"ExtraMessageKey", false,
         json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "x"}, {"name", "n"}}}}}), 400,
         "unsupported_message"},
        {"LaterBadMessage", false,
         json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", 5}},
                                                                      QJsonObject{{"role", "robot"}, {"content", "x"}}}}}),
         400, "invalid_content"},
        {"NumericContent", false, json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", 5}}}}}),
         400, "invalid_content"},
        {"NoContent", true, json(QJsonObject{{"model", "codex"}, {"input", QJsonArray{QJsonObject{{"role", "user"}}}}}), 400, "invalid_content"},
        {"ImagePart", false,
         json(QJsonObject{{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", QJsonArray{image}}}}}}), 400,
         "unsupported_content"},
        {"PartWithoutType", true,
         json(QJsonObject{{"model", "codex"}, {"input", QJsonArray{QJsonObject{{"role", "user"}, {"content", QJsonArray{QJsonObject{{"text", "x"}}}}}}}}),
         400, "unsupported_content"},
        {"NoInput", true, json(QJsonObject{{"model", "codex"}}), 400, "invalid_input"},
        {"NumericInput", true, json(QJsonObject{{"model", "codex"}, {"input", 4}}), 400, "invalid_input"},
        {"BlankInput", true, json(QJsonObject{{"model", "codex"}, {"input", "  \n "}}), 400, "empty_input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime is called directly, not through the chat/responses helpers, because these
        // bodies are raw text and some are not valid JSON.
        const CompanionHTTPRequest request =
            post(c.responses ? QStringLiteral("/v1/responses") : QStringLiteral("/v1/chat/completions"), c.body, c.headers);
        const CompanionHTTPResponse response = c.responses ? m_runtime->responses(request) : m_runtime->chatCompletion(request);
        EXPECT_EQ(response.status, c.status);
        // The whole body is compared, so no extra members are allowed; errorCode elsewhere reads
        // only the type.
        EXPECT_EQ(bodyOf(response), (QJsonObject{{"error", QJsonObject{{"message", c.code}, {"type", c.code}}}}));
        EXPECT_EQ(response.headers.value("Content-Type"), "application/json");
        // Refusals are never streamed, even in the invalid_stream cases whose bodies asked for a
        // stream.
        EXPECT_FALSE(response.bodyChunks.has_value());
    }
    // Checked once after the loop: no case, whatever its status, reached a harness or Ollama.
    EXPECT_TRUE(m_turns.requests().empty()) << "no refused request runs a harness";
    EXPECT_TRUE(m_ollama.received().isEmpty()) << "nor reaches Ollama";
}

// The body limit is counted in UTF-8 bytes before anything is parsed.
TEST_F(GenerationEndpoint, ABodyOfTwoMillionBytesIsReadAndOneMoreIsNot)
{
    // The model is a number, so a body that gets read and parsed fails with model_required; that
    // tells apart "read but invalid" from "too large to read".
    const QString head = QStringLiteral(R"({"model":5,"pad":")");
    const QString tail = QStringLiteral(R"("})");
    // "é" is two bytes in UTF-8 but one character.
    const qsizetype room = CompanionRuntime::maximumBodyBytes - head.size() - tail.size();
    const QString exact = head + QString(room / 2, QChar(0xE9)) + QString(room % 2, QLatin1Char('x')) + tail;
    ASSERT_EQ(exact.toUtf8().size(), CompanionRuntime::maximumBodyBytes);
    EXPECT_EQ(errorCode(m_runtime->chatCompletion(post("/v1/chat/completions", exact))), "model_required");
    // One more 'x' makes the body maximumBodyBytes + 1 bytes, while its character count is only
    // about half the limit. A check that counted characters would accept it; invalid_request shows
    // it was refused before parsing.
    const QString over = head + QString(room / 2, QChar(0xE9)) + QString(room % 2 + 1, QLatin1Char('x')) + tail;
    // Sent to the other endpoint, so both are shown to apply the same limit.
    EXPECT_EQ(errorCode(m_runtime->responses(post("/v1/responses", over))), "invalid_request");
}

// What the harness is asked, from the messages or the input and instructions.
TEST_F(GenerationEndpoint, ThePromptIsTheConversationInOneText)
{
    // A chat-style text part and a responses-style input_text part with an extra key, which is
    // accepted. Their texts are joined by a newline.
    const QJsonArray parts{QJsonObject{{"type", "text"}, {"text", "a"}}, QJsonObject{{"type", "input_text"}, {"text", "b"}, {"extra", 1}}};
    // Each case is a body and the exact prompt the harness receives. stream and store set to
    // false, and a message "type" key, are all accepted.
    const struct {
        const char* name;
        bool responses;
        QJsonObject body;
        // Messages become "Role: text" blocks joined by a blank line. Roles are capitalised and
        // text is left untouched: spaces are kept, and an empty parts list gives "User: ".
        // Instructions come first as a System block, even when empty, and a plain-text input
        // follows with no role prefix, even when blank.
        QString prompt;
    } cases[] = {
        {"SystemAndParts", false,
         {{"model", "codex"}, {"messages", QJsonArray{QJsonObject{{"role", "system"}, {"content", "Be brief."}},
                                                      QJsonObject{{"role", "user"}, {"content", parts}}}}},
         "System: Be brief.\n\nUser: a\nb"},
        {"EveryRoleAndType", false,
         {{"model", "codex"},
          {"stream", false},
          {"store", false},
          {"messages", QJsonArray{QJsonObject{{"role", "developer"}, {"content", " keep spaces "}, {"type", "message"}},
                                  QJsonObject{{"role", "assistant"}, {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", "ok"}}}}},
                                  QJsonObject{{"role", "user"}, {"content", QJsonArray()}}}}},
         "Developer:  keep spaces \n\nAssistant: ok\n\nUser: "},
        {"InputTextWithInstructions", true, {{"model", "codex"}, {"input", "hello"}, {"instructions", "Be brief."}},
         "System: Be brief.\n\nhello"},
        {"BlankInputWithEmptyInstructions", true, {{"model", "codex"}, {"input", "   "}, {"instructions", ""}}, "System: \n\n   "},
        {"InputMessages", true, {{"model", "codex"}, {"input", userSays("hi")}}, "User: hi"},
        {"InputMessagesWithInstructions", true, {{"model", "codex"}, {"input", userSays("hi")}, {"instructions", "Short."}},
         "System: Short.\n\nUser: hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CompanionHTTPResponse response = c.responses ? responses(c.body) : chat(c.body);
        // The body is printed so that a case refused by mistake shows its error code.
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        // lastPrompt reads the newest recorded turn, so each case has to reach the harness for
        // this to compare its own prompt.
        EXPECT_EQ(lastPrompt(), c.prompt);
    }
}

// A conversation too long for the harness's one argument keeps its newest whole messages that fit.
TEST_F(GenerationEndpoint, ALongConversationKeepsItsNewestMessagesThatFit)
{
    // 300 messages alternating user and assistant. Each is a zero-padded label such as "message
    // 007 " followed by 1000 copies of U+0436, which takes two bytes in UTF-8, so each message is
    // about 2 KB and the whole conversation roughly 600 KB.
    QJsonArray messages;
    for (int i = 0; i < 300; ++i)
        messages.append(QJsonObject{{"role", i % 2 ? "assistant" : "user"},
                                    {"content", QStringLiteral("message %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(1000, QChar(0x436))}});
    const CompanionHTTPResponse response = chat({{"model", "codex"}, {"messages", messages}});
    ASSERT_EQ(response.status, 200) << response.body.toStdString();
    const QString prompt = lastPrompt();
    // The codex budget with no override; cost measures a prompt the way that budget counts it.
    const HarnessPromptBudget budget(HarnessKind::codex, std::nullopt);
    EXPECT_LE(budget.cost(prompt), budget.bytes());
    EXPECT_LT(budget.bytes(), HarnessProcessBuilder::maximumArgumentBytes);
    // One message is 12 bytes of label plus 2,000 of Cyrillic, and adding its role prefix and
    // blank-line separator stays under 2,100. Free room below that means no further whole message
    // could have been kept.
    EXPECT_GT(budget.cost(prompt), budget.bytes() - 2100) << "as many messages as fit";
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("message 299 ") + QString(1000, QChar(0x436))));
    // Trimming drops whole messages, so the prompt starts at a role prefix, never in the middle of
    // a text, and this conversation has no System block.
    const QRegularExpression start(QStringLiteral("^(User|Assistant): message (\\d+) "));
    const auto match = start.match(prompt);
    ASSERT_TRUE(match.hasMatch()) << "it begins with a whole message";
    const int first = match.captured(2).toInt();
    // Each kept message adds exactly one ": message " marker, so this count proves nothing was
    // dropped between the first kept message and message 299.
    EXPECT_EQ(prompt.count(QStringLiteral(": message ")), 300 - first) << "every message from there on";

    // A single message that alone is too long is kept whole; the harness is then the one to refuse.
    const CompanionHTTPResponse single = responses({{"model", "codex"}, {"input", userSays(QString(200000, QLatin1Char('x')))}});
    EXPECT_EQ(single.status, 200);
    EXPECT_EQ(lastPrompt().size(), 200006);
}

TEST_F(GenerationEndpoint, ACompleteChatAnswerCarriesTheRunsTextAndReasoning)
{
    // The test expects p-agent-auto to have run the pi harness; the answer still names the model
    // as it was sent.
    const CompanionHTTPResponse withReasoning = chat({{"model", "p-agent-auto"}, {"messages", userSays("make a page")}});
    ASSERT_EQ(withReasoning.status, 200) << withReasoning.body.toStdString();
    // A complete answer is plain JSON with no-store caching, and the equality allows no other
    // headers.
    EXPECT_EQ(withReasoning.headers, (CompanionHTTPHeaders{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
    const QJsonObject answer = bodyOf(withReasoning);
    const QString id = answer.value("id").toString();
    // chatcmpl_ followed by a version-4 UUID in lower-case hex; the 4 and the 8/9/a/b variant
    // digit are pinned. A fresh UUID per answer is why the two ids below differ.
    EXPECT_TRUE(QRegularExpression("^chatcmpl_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").match(id).hasMatch())
        << id.toStdString();
    EXPECT_EQ(answer.value("object").toString(), "chat.completion");
    // created is whole seconds from the fixture's manual clock; the clock's extra 750 ms are
    // dropped.
    EXPECT_EQ(answer.value("created").toInteger(), 1700000000);
    EXPECT_EQ(answer.value("model").toString(), "p-agent-auto") << "the model as sent, not the route that ran";
    EXPECT_FALSE(answer.contains("usage"));
    // Exactly one choice, finished with stop, whose reasoning_content is the reasoning text from
    // the replayed recording.
    EXPECT_EQ(answer.value("choices").toArray(),
              (QJsonArray{QJsonObject{{"index", 0},
                                      {"finish_reason", "stop"},
                                      {"message", QJsonObject{{"role", "assistant"},
                                                              {"content", "Done."},
                                                              {"reasoning_content", "The user wants a tiny web page. I will write "
                                                                                    "index.html with the write tool."}}}}}));
    EXPECT_EQ(m_turns.requests().back().harness, HarnessKind::pi) << "the first installed harness";

    // The gemini recording has no reasoning, so the message has no reasoning_content key at all
    // rather than an empty one.
    const QJsonObject plain = bodyOf(chat({{"model", "gemini"}, {"messages", userSays("make a page")}}));
    EXPECT_EQ(plain.value("choices").toArray().at(0).toObject().value("message").toObject(),
              (QJsonObject{{"role", "assistant"}, {"content", "Done."}})) << "no reasoning, no reasoning member";
    EXPECT_NE(plain.value("id"), answer.value("id"));
}

TEST_F(GenerationEndpoint, ACompleteResponsesAnswerIsTheResponseObject)
{
    // The whole body is compared with what responseObject builds from the id, the model as sent,
    // the text and the reasoning, so the endpoint and that builder must agree member for member.
    const QJsonObject answer = bodyOf(responses({{"model", "codex"}, {"input", "make a page"}}));
    const QString id = answer.value("id").toString();
    // resp_ followed by 36 hex-or-dash characters, a UUID's length; this is looser than the chat
    // id pattern.
    EXPECT_TRUE(QRegularExpression("^resp_[0-9a-f-]{36}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(answer, CompanionRuntime::responseObject(id, "codex", "Done.",
                                                       "The user wants a tiny web page. I will write index.html with the write tool."));
    const QJsonObject plain = bodyOf(responses({{"model", "gemini"}, {"input", "make a page"}}));
    // Without reasoning there is one output item; the codex turn with reasoning has two in the
    // streamed test.
    EXPECT_EQ(plain.value("output").toArray().size(), 1);
}

TEST_F(GenerationEndpoint, AFailedTurnAnswersWithItsCode)
{
    // FAIL makes the fake harness write "Operation not permitted" to stderr and exit with 1, which
    // the runtime answers as 502 harness_permission_denied.
    const CompanionHTTPResponse failed = chat({{"model", "codex"}, {"messages", userSays("FAIL")}});
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(errorCode(failed), "harness_permission_denied");

    // The request's own cancellation (its client went away before the turn could start).
    CancellationSource client;
    // Cancelled before the call, so the token is already cancelled when the runtime receives it.
    // The helpers take no token, so the runtime is called directly.
    client.cancel();
    const CompanionHTTPResponse cancelled =
        m_runtime->responses(post("/v1/responses", json(QJsonObject{{"model", "codex"}, {"input", "hi"}})), client.token());
    EXPECT_EQ(cancelled.status, 409);
    EXPECT_EQ(errorCode(cancelled), "harness_cancelled");
}

// Raw inference models go to Ollama with the body untouched (only "model" changes), whatever the
// agent checks would say of it.
TEST_F(GenerationEndpoint, RawModelsGoToOllamaUnchecked)
{
    // Ollama's replies are passed back verbatim, status included: the 201 from /v1/responses
    // reaches the caller unchanged.
    m_ollama.setRoute("POST /v1/chat/completions", Route::json(R"({"id":"from-ollama"})"));
    m_ollama.setRoute("POST /v1/responses", Route::json(R"({"id":"resp-ollama"})", 201));
    // temperature would be refused as a harness option for an agent model; here it is forwarded as
    // is.
    const QJsonObject body{{"model", "ollama/llama3"}, {"messages", userSays("hi")}, {"temperature", 0.5}, {"stream", false}};
    const CompanionHTTPResponse forwarded = chat(body);
    EXPECT_EQ(forwarded.status, 200);
    EXPECT_EQ(forwarded.body, R"({"id":"from-ollama"})");
    // input 5 would be invalid_input for a harness, yet it is forwarded. o-vrane-auto ends up as
    // llama3, the one model the tags route lists.
    const CompanionHTTPResponse viaAuto = responses({{"model", "o-vrane-auto"}, {"input", 5}, {"tools", QJsonArray()}});
    EXPECT_EQ(viaAuto.status, 201);

    const auto received = m_ollama.received();
    // In order: the chat request, GET /api/tags, then the responses request.
    ASSERT_EQ(received.size(), 3); // the tags list for "o-vrane-auto" in between
    QJsonObject expected = body;
    // Only the "ollama/" prefix is dropped from the model; every other member arrives exactly as
    // sent.
    expected.insert("model", "llama3");
    EXPECT_EQ(QJsonDocument::fromJson(received[0].body).object(), expected);
    EXPECT_EQ(received[2].path, "/v1/responses");
    EXPECT_EQ(QJsonDocument::fromJson(received[2].body).object(),
              (QJsonObject{{"model", "llama3"}, {"input", 5}, {"tools", QJsonArray()}}));
    // Neither request started a harness turn.
    EXPECT_TRUE(m_turns.requests().empty());
}

// A streamed answer: the event-stream headers at once, then the frames of the turn as it runs.
TEST_F(GenerationEndpoint, AStreamedAnswerFollowsTheTurn)
{
    // The call returns before the turn ends: headers at once with an empty body, and the frames
    // come through bodyChunks as the turn runs.
    const CompanionHTTPResponse chatStream = chat({{"model", "codex"}, {"messages", userSays("make a page")}, {"stream", true}});
    EXPECT_EQ(chatStream.status, 200);
    EXPECT_EQ(chatStream.headers, (CompanionHTTPHeaders{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}));
    EXPECT_TRUE(chatStream.body.isEmpty());
    ASSERT_TRUE(chatStream.bodyChunks.has_value());
    // Blocks until the stream ends; a failed read gives error text instead of the frames.
    const auto chatText = chatStream.bodyChunks->readAll();
    ASSERT_TRUE(chatText.has_value()) << chatText.error().toStdString();
    const auto chatFrames = streamFrames(*chatText);
    ASSERT_GE(chatFrames.size(), 5);
    // The first frame's delta announces only the assistant role.
    EXPECT_EQ(chatFrames.first().json().value("choices").toArray().at(0).toObject().value("delta").toObject(),
              (QJsonObject{{"role", "assistant"}}));
    EXPECT_EQ(chatFrames.last().data, "[DONE]");
    QString content;
    QString reasoning;
    int tools = 0;
    // Deltas are concatenated across frames to rebuild the full text and reasoning; frames without
    // these members add nothing. Tool frames are the only named ones (pindrel.tool), and every
    // other frame has no event name.
    for (const auto& frame : chatFrames) {
        const QJsonObject delta = frame.json().value("choices").toArray().at(0).toObject().value("delta").toObject();
        content += delta.value("content").toString();
        reasoning += delta.value("reasoning_content").toString();
        tools += frame.event == QLatin1String("pindrel.tool");
        EXPECT_TRUE(frame.event.isEmpty() || frame.event == QLatin1String("pindrel.tool"));
    }
    EXPECT_EQ(content, "Done.");
    EXPECT_EQ(reasoning, "The user wants a tiny web page. I will write index.html with the write tool.");
    EXPECT_GE(tools, 1);

    // The responses stream is bracketed by response.created and response.completed. The last frame
    // carries the full response object, with the model as sent and the two output items of this
    // codex turn.
    const CompanionHTTPResponse responsesStream = responses({{"model", "codex"}, {"input", "make a page"}, {"stream", true}});
    ASSERT_TRUE(responsesStream.bodyChunks.has_value());
    const auto frames = streamFrames(responsesStream.bodyChunks->readAll().value_or(QString()));
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.first().event, "response.created");
    EXPECT_EQ(frames.last().event, "response.completed");
    const QJsonObject completed = frames.last().json().value("response").toObject();
    EXPECT_EQ(completed.value("model").toString(), "codex");
    EXPECT_TRUE(completed.value("id").toString().startsWith("resp_"));
    EXPECT_EQ(completed.value("output").toArray().size(), 2);

    // A failure is the closing frames of a stream that still ends normally.
    const CompanionHTTPResponse failing = responses({{"model", "codex"}, {"input", "FAIL"}, {"stream", true}});
    // value_or lets the following assertions report even if reading fails.
    const auto failed = streamFrames(failing.bodyChunks->readAll().value_or(QString()));
    ASSERT_FALSE(failed.isEmpty());
    EXPECT_EQ(failed.last().event, "response.failed");
    EXPECT_EQ(failed.last().json().value("response").toObject().value("error").toObject().value("code").toString(),
              "harness_permission_denied");
}

// A consumer that abandons the stream stops the harness; nothing more is delivered.
TEST_F(GenerationEndpoint, AbandoningAStreamStopsTheHarness)
{
    // WAIT makes the fake harness hold its replay until the flag file exists, and this test never
    // creates it, so the turn runs until it is stopped.
    const CompanionHTTPResponse streamed = chat({{"model", "codex"}, {"messages", userSays("WAIT")}, {"stream", true}});
    ASSERT_TRUE(streamed.bodyChunks.has_value());
    // next blocks for one chunk, which arrives while the harness is still held.
    const auto first = streamed.bodyChunks->next();
    ASSERT_EQ(first.kind, CompanionChunkStream::Next::Kind::chunk);
    // The harness has started once it says "Thinking"; the chunk stream shows nothing of phases, so
    // wait for the turn to be asked for.
    for (int i = 0; i < 2000 && m_turns.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Exactly one turn: the poll ended because the request was recorded, not because it timed out.
    ASSERT_EQ(m_turns.requests().size(), 1u);
    // Cancelling from the consumer's side abandons the stream; the next read reports cancelledCode
    // instead of any more frames.
    streamed.bodyChunks->cancel();
    EXPECT_EQ(streamed.bodyChunks->next(), CompanionChunkStream::Next::ofFailure(CompanionChunkStream::cancelledCode));
    // The harness is stopped (the child-process guard checks that none is left), and the runner is
    // free for another turn at once.
    const CompanionHTTPResponse next = chat({{"model", "codex"}, {"messages", userSays("again")}});
    EXPECT_EQ(next.status, 200);
}
