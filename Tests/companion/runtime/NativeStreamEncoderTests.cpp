/*
 * Checks CompanionNativeStreamEncoder, which turns a run's harness events into server-sent-event
 * text, either as chat-completion chunks or as typed responses events depending on the
 * constructor's third argument. Each test calls start(), then event() once per harness event, then
 * finish() with a success or a failure, parses the text with streamFrames and compares frame
 * types, sequence numbers and JSON members. Text and reasoning events carry whole snapshots; the
 * encoder remembers what it has sent and emits only the code points a snapshot adds to it, so
 * snapshots that repeat, shrink or rewrite the sent text emit nothing. In responses mode items
 * open in the order their first content arrives and close in that order inside finish().
 */
#include "companion/runtime/CompanionNativeStreamEncoder.h"
#include "companion/runtime/StreamFrames.h"
#include "decoding/HarnessEvent.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace pindrel;
using test::StreamFrame;
using test::frameTypes;
using test::streamFrames;

namespace {

// Fixed identifiers, model and creation time so every frame can be compared member by member; chat
// tests use chatID and responses tests use responseID.
const QString chatID = QStringLiteral("chatcmpl_8d1c6f0e-2a4b-4c1d-9e7f-0123456789ab");
const QString responseID = QStringLiteral("resp_8d1c6f0e-2a4b-4c1d-9e7f-0123456789ab");
const QString model = QStringLiteral("p-agent-auto");
// Echoed unchanged in the created member of every chat chunk.
constexpr qint64 created = 1700000123;

// Wraps a full snapshot, not an increment, in SharedText; the encoder works out the increment
// itself.
HarnessEvent text(const QString& snapshot) { return HarnessEvent::text(SharedText(snapshot)); }
HarnessEvent reasoning(const QString& snapshot) { return HarnessEvent::reasoning(SharedText(snapshot)); }

// Builds a tool update whose name is always "write"; arguments and output stay absent unless
// given, which the tool test shows become "{}" and "" on the wire.
HarnessEvent tool(const QString& id, HarnessToolStatus status, std::optional<QString> arguments = std::nullopt,
                  std::optional<QString> output = std::nullopt)
{
    HarnessToolActivity activity;
    activity.id = id;
    activity.name = QStringLiteral("write");
    activity.status = status;
    activity.detail = QStringLiteral("index.html"); // never sent
    activity.arguments = std::move(arguments);
    activity.output = std::move(output);
    return HarnessEvent::tool(activity);
}

// A successful result whose text fields read "ignored", so any frame that used the result's text
// instead of the streamed text would show it.
HarnessRunResult success() { return HarnessRunResult{QStringLiteral("ignored"), std::nullopt, {}, 0, QStringLiteral("ignored")}; }

// A whole stream: the opening, each event, the closing.
QString encode(CompanionNativeStreamEncoder& encoder, const std::vector<HarnessEvent>& events,
               const std::expected<HarnessRunResult, CompanionFailure>& outcome)
{
    // The opening frames: the assistant role chunk in chat mode, or response.created and
    // response.in_progress in responses mode.
    QString all = encoder.start();
    for (const HarnessEvent& event : events)
        all += encoder.event(event);
    return all + encoder.finish(outcome);
}

// The delta of the first choice; for frames without choices, or with an empty choices array, Qt's
// lookups yield an empty object rather than failing.
QJsonObject delta(const StreamFrame& frame)
{
    return frame.json().value(QStringLiteral("choices")).toArray().at(0).toObject().value(QStringLiteral("delta")).toObject();
}

} // namespace

// Seven events give six frames: the role chunk, "A", "B", "C", the stop chunk with an empty delta,
// and [DONE]; the phase, the repeated "AB", the activity and the session event add nothing.
TEST(NativeStreamChat, SendsWhatEachSnapshotAddsAndClosesWithStopAndDone)
{
    CompanionNativeStreamEncoder encoder(chatID, model, false, created);
    const QString all = encode(encoder, {HarnessEvent::phase(QStringLiteral("Thinking")), text("A"), text("AB"), text("AB"),
                                         HarnessEvent::activity(), text("ABC"), HarnessEvent::session(QStringLiteral("s1"))},
                               success());
    const QList<StreamFrame> frames = streamFrames(all);
    // The raw stream is printed on failure, which shows any stray or missing frame.
    ASSERT_EQ(frames.size(), 6) << all.toStdString();
    // The five JSON chunks share id, object, model and created; only the fifth, the closing one,
    // has finish_reason "stop", the rest carry null.
    for (qsizetype i = 0; i < 5; ++i) {
        const QJsonObject chunk = frames[i].json();
        // Chat chunks are plain data frames with no event name.
        EXPECT_TRUE(frames[i].event.isEmpty());
        EXPECT_EQ(chunk.value("id").toString(), chatID);
        EXPECT_EQ(chunk.value("object").toString(), "chat.completion.chunk");
        EXPECT_EQ(chunk.value("model").toString(), model);
        EXPECT_EQ(chunk.value("created").toInteger(), created);
        const QJsonObject choice = chunk.value("choices").toArray().at(0).toObject();
        EXPECT_EQ(choice.value("index").toInt(-1), 0);
        EXPECT_EQ(choice.value("finish_reason"), i == 4 ? QJsonValue("stop") : QJsonValue(QJsonValue::Null));
    }
    EXPECT_EQ(delta(frames[0]), (QJsonObject{{"role", "assistant"}}));
    EXPECT_EQ(delta(frames[1]), (QJsonObject{{"content", "A"}}));
    EXPECT_EQ(delta(frames[2]), (QJsonObject{{"content", "B"}}));
    EXPECT_EQ(delta(frames[3]), (QJsonObject{{"content", "C"}}));
    EXPECT_EQ(delta(frames[4]), QJsonObject());
    EXPECT_EQ(frames[5].data, "[DONE]");
    // The final frame is the [DONE] marker followed by the blank line that ends a frame.
    EXPECT_TRUE(all.endsWith("data: [DONE]\n\n"));
}

// What a series of snapshots sends, compared by code points, in each place a snapshot goes.
TEST(NativeStreamDeltas, FollowTheSnapshotsByCodePoints)
{
    // Each case lists the snapshots fed in, the deltas expected out and the text the encoder
    // reports as sent at the end; "Shrinks" traces "AB", then "A" as a prefix of what was sent,
    // then "ABC" adding only "C".
    const struct {
        const char* name;
        QStringList snapshots;
        QStringList deltas;
        QString sent;
    } cases[] = {
        {"Extends", {"A", "AB", "ABC"}, {"A", "B", "C"}, "ABC"},
        {"Repeats", {"A", "A", "AB", "AB"}, {"A", "B"}, "AB"},
        {"Rewritten", {"Hello", "Help", "Hello world"}, {"Hello", " world"}, "Hello world"},
        {"Shrinks", {"AB", "A", "ABC"}, {"AB", "C"}, "ABC"},
        {"EmptyFirst", {"", "A"}, {"A"}, "A"},
        {"CombiningMark", {"e", QStringLiteral("e\u0301"), QStringLiteral("e\u0301x")}, {"e", QStringLiteral("\u0301"), "x"},
         QStringLiteral("e\u0301x")},
        {"SplitSurrogatePair", {QString::fromUtf16(u"a\xD83D"), QString::fromUtf16(u"a\U0001F600b")},
         {"a", QString::fromUtf16(u"\U0001F600b")}, QString::fromUtf16(u"a\U0001F600b")},
        {"EmojiWithJoiner", {QString::fromUtf16(u"\U0001F469"), QString::fromUtf16(u"\U0001F469\u200D\U0001F4BB")},
         {QString::fromUtf16(u"\U0001F469"), QString::fromUtf16(u"\u200D\U0001F4BB")}, QString::fromUtf16(u"\U0001F469\u200D\U0001F4BB")},
    };
    // Every case is run three ways: chat answer text, chat reasoning, and responses answer text,
    // each with a fresh encoder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Chat mode, answer text and reasoning.
        for (const bool isReasoning : {false, true}) {
            // No start() call, so only frames produced by the events themselves are collected and
            // the role chunk never appears among the deltas.
            CompanionNativeStreamEncoder encoder(chatID, model, false, created);
            QStringList deltas;
            for (const QString& snapshot : c.snapshots) {
                // An event that adds nothing yields no frame at all, which is why "EmptyFirst"
                // expects one delta and not an empty one first.
                const QString frames = encoder.event(isReasoning ? reasoning(snapshot) : text(snapshot));
                for (const StreamFrame& frame : streamFrames(frames))
                    deltas.append(delta(frame).value(isReasoning ? "reasoning_content" : "content").toString());
            }
            // "SplitSurrogatePair" shows a lone high surrogate at the end is held back: "a" goes
            // out first, and the emoji is sent whole once its low half arrives.
            EXPECT_EQ(deltas, c.deltas);
            // text() and reasoning() report what has been sent, which is the longest extension
            // seen, not the last snapshot.
            EXPECT_EQ(isReasoning ? encoder.reasoning() : encoder.text(), c.sent);
        }
        // Responses mode, answer text.
        CompanionNativeStreamEncoder encoder(responseID, model, true, created);
        QStringList deltas;
        for (const QString& snapshot : c.snapshots) {
            // The first text event in responses mode also opens the message item and its content
            // part, so only the delta events are collected.
            for (const StreamFrame& frame : streamFrames(encoder.event(text(snapshot)))) {
                if (frame.event == "response.output_text.delta")
                    deltas.append(frame.json().value("delta").toString());
            }
        }
        EXPECT_EQ(deltas, c.deltas);
    }
}

// Snapshots of a growing text share its storage; a rewrite moves the text elsewhere.
TEST(NativeStreamDeltas, FollowAGrowingTextAcrossARewrite)
{
    CompanionNativeStreamEncoder encoder(chatID, model, false, created);
    // Each append grows the same text that earlier snapshots point into; the truncate shortens it
    // below what the encoder already sent.
    GrowingText growing;
    QStringList deltas;
    const auto step = [&] {
        for (const StreamFrame& frame : streamFrames(encoder.event(HarnessEvent::text(growing.snapshot()))))
            deltas.append(delta(frame).value("content").toString());
    };
    growing.append(u"Hello");
    step();
    growing.append(u" there");
    step();
    growing.truncate(3); // "Hel": not an extension
    step();
    growing.append(u"lo there, friend");
    step();
    // Traced: "Hello" sends "Hello"; " there" extends it; "Hel" is not an extension of "Hello
    // there", so nothing; "Hello there, friend" extends "Hello there" by ", friend".
    EXPECT_EQ(deltas, (QStringList{"Hello", " there", ", friend"}));
    EXPECT_EQ(encoder.text(), "Hello there, friend");
}

// Reasoning, a tool call, then the answer: the items open in that order and close in that order, and
// every typed event carries the next sequence number.
TEST(NativeStreamResponses, ReasoningThenToolThenText)
{
    // Responses mode: reasoning arrives first, so it becomes output item 0 and the message item
    // becomes 1.
    CompanionNativeStreamEncoder encoder(responseID, model, true, created);
    const QString all = encode(encoder,
                               {reasoning("Plan"), reasoning("Plan it"), tool("t1", HarnessToolStatus::running, R"({"path":"a"})"),
                                tool("t1", HarnessToolStatus::completed, R"({"path":"a"})", "ok"), text("Do"), text("Done.")},
                               success());
    const QList<StreamFrame> frames = streamFrames(all);
    // Tool updates sit between the reasoning deltas and the message item without opening an item
    // of their own; both items stay open until finish(), which closes reasoning first, then the
    // message, then sends response.completed.
    EXPECT_EQ(frameTypes(frames),
              (QStringList{"response.created", "response.in_progress", "response.output_item.added",
                           "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                           "response.reasoning_summary_text.delta", "pindrel.tool", "pindrel.tool", "response.output_item.added",
                           "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                           "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                           "response.output_item.done", "response.output_text.done", "response.content_part.done",
                           "response.output_item.done", "response.completed"}));
    // Each JSON frame names its own type, equal to the event line, and its sequence_number equals
    // its position counting from 0, tool events included.
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QJsonObject event = frames[i].json();
        EXPECT_EQ(event.value("type").toString(), frames[i].event) << i;
        EXPECT_EQ(event.value("sequence_number").toInteger(-1), i) << frames[i].event.toStdString();
    }

    // created and in_progress carry the same in-progress response with an empty output array.
    const QJsonObject running{{"id", responseID}, {"object", "response"}, {"model", model}, {"status", "in_progress"}, {"output", QJsonArray()}};
    EXPECT_EQ(frames[0].json().value("response").toObject(), running);
    EXPECT_EQ(frames[1].json().value("response").toObject(), running);
    // The item's added event carries the output index in the order items opened.
    EXPECT_EQ(frames[2].json().value("output_index").toInt(-1), 0);
    EXPECT_EQ(frames[2].json().value("item").toObject(),
              (QJsonObject{{"id", responseID + "_reasoning"}, {"type", "reasoning"}, {"status", "in_progress"}, {"summary", QJsonArray()}}));
    // A summary part opens empty; its text arrives only through the deltas that follow.
    EXPECT_EQ(frames[3].json().value("part").toObject(), (QJsonObject{{"type", "summary_text"}, {"text", ""}}));
    EXPECT_EQ(frames[4].json().value("delta").toString(), "Plan");
    // " it" is what "Plan it" adds to "Plan".
    EXPECT_EQ(frames[5].json().value("delta").toString(), " it");
    EXPECT_EQ(frames[5].json().value("item_id").toString(), responseID + "_reasoning");
    EXPECT_EQ(frames[5].json().value("summary_index").toInt(-1), 0);
    // Frame 7 is the completed tool update carrying the output "ok".
    EXPECT_EQ(frames[7].json().value("output").toString(), "ok");
    EXPECT_FALSE(frames[7].json().contains("choices")) << "only chat chunks need a choices member";
    EXPECT_EQ(frames[8].json().value("output_index").toInt(-1), 1);
    EXPECT_EQ(frames[8].json().value("item").toObject(),
              (QJsonObject{{"id", responseID + "_message"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
                           {"content", QJsonArray()}}));
    EXPECT_EQ(frames[9].json().value("part").toObject(), (QJsonObject{{"type", "output_text"}, {"text", ""}, {"annotations", QJsonArray()}}));
    // "ne." is what "Done." adds to "Do".
    EXPECT_EQ(frames[11].json().value("delta").toString(), "ne.");
    EXPECT_EQ(frames[11].json().value("content_index").toInt(-1), 0);
    EXPECT_EQ(frames[11].json().value("output_index").toInt(-1), 1);
    // The done events carry the whole streamed text instead of a delta.
    EXPECT_EQ(frames[12].json().value("text").toString(), "Plan it");
    EXPECT_EQ(frames[13].json().value("part").toObject(), (QJsonObject{{"type", "summary_text"}, {"text", "Plan it"}}));
    EXPECT_EQ(frames[14].json().value("output_index").toInt(-1), 0);
    EXPECT_EQ(frames[15].json().value("text").toString(), "Done.");
    EXPECT_EQ(frames[16].json().value("part").toObject(),
              (QJsonObject{{"type", "output_text"}, {"text", "Done."}, {"annotations", QJsonArray()}}));
    EXPECT_EQ(frames[17].json().value("output_index").toInt(-1), 1);

    const QJsonObject reasoningDone{{"id", responseID + "_reasoning"},
                                    {"type", "reasoning"},
                                    {"status", "completed"},
                                    {"summary", QJsonArray{QJsonObject{{"type", "summary_text"}, {"text", "Plan it"}}}}};
    const QJsonObject messageDone{
        {"id", responseID + "_message"},
        {"type", "message"},
        {"status", "completed"},
        {"role", "assistant"},
        {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", "Done."}, {"annotations", QJsonArray()}}}}};
    EXPECT_EQ(frames[14].json().value("item").toObject(), reasoningDone);
    EXPECT_EQ(frames[17].json().value("item").toObject(), messageDone);
    // The completed response lists the done items in opening order; QJsonObject comparison ignores
    // the order in which members were written.
    EXPECT_EQ(frames[18].json().value("response").toObject(),
              (QJsonObject{{"id", responseID}, {"object", "response"}, {"status", "completed"}, {"model", model},
                           {"output", QJsonArray{reasoningDone, messageDone}}}))
        << "the streamed text, not the result's, and the done items";
}

// Where the items land in "output", by what the run reported first.
TEST(NativeStreamResponses, ItemsAreNumberedInTheOrderTheyOpened)
{
    // outputIDs lists item id suffixes in expected output order; text is what the encoder reports
    // as sent.
    const struct {
        const char* name;
        std::vector<HarnessEvent> events;
        QStringList outputIDs;
        QString text;
    } cases[] = {
        {"TextOnly", {text("Hi")}, {"_message"}, "Hi"},
        {"ReasoningFirst", {reasoning("R"), text("Hi")}, {"_reasoning", "_message"}, "Hi"},
        {"TextFirst", {text("Hi"), reasoning("R")}, {"_message", "_reasoning"}, "Hi"},
        {"Nothing", {HarnessEvent::phase(QStringLiteral("Thinking"))}, {"_message"}, ""},
    };
    // "TextFirst" puts the message at index 0 and reasoning at 1; "Nothing" still opens and closes
    // an empty message item.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompanionNativeStreamEncoder encoder(responseID, model, true, created);
        const QList<StreamFrame> frames = streamFrames(encode(encoder, c.events, success()));
        QStringList added;
        QStringList done;
        for (const StreamFrame& frame : frames) {
            const QJsonObject event = frame.json();
            // Strips the response id to leave the suffix, such as "_message"; frames without an
            // item give an empty string that goes unused.
            const QString id = event.value("item").toObject().value("id").toString().mid(responseID.size());
            if (frame.event == "response.output_item.added") {
                // Added and done events each count from 0 separately, so both must follow the same
                // opening order.
                EXPECT_EQ(event.value("output_index").toInt(-1), added.size());
                added.append(id);
            } else if (frame.event == "response.output_item.done") {
                EXPECT_EQ(event.value("output_index").toInt(-1), done.size());
                done.append(id);
            }
        }
        EXPECT_EQ(added, c.outputIDs);
        EXPECT_EQ(done, c.outputIDs);
        // The last frame is response.completed, whose output must list the same items in the same
        // order.
        const QJsonArray output = frames.last().json().value("response").toObject().value("output").toArray();
        ASSERT_EQ(output.size(), c.outputIDs.size());
        for (qsizetype i = 0; i < output.size(); ++i)
            EXPECT_EQ(output[i].toObject().value("id").toString(), responseID + c.outputIDs[i]);
        EXPECT_EQ(encoder.text(), c.text);
    }

    // Without any text the message item is still opened and closed, empty, before the completion.
    CompanionNativeStreamEncoder empty(responseID, model, true, created);
    // With no events at all the message item, its content part and their closing events are all
    // produced inside finish().
    const QList<StreamFrame> frames = streamFrames(encode(empty, {}, success()));
    EXPECT_EQ(frameTypes(frames), (QStringList{"response.created", "response.in_progress", "response.output_item.added",
                                               "response.content_part.added", "response.output_text.done",
                                               "response.content_part.done", "response.output_item.done", "response.completed"}));
    // The closing text is an empty string, not null or absent.
    EXPECT_EQ(frames[4].json().value("text"), QJsonValue(""));
}

// A failed run ends the stream with the failure's code and nothing else: no stop chunk, no item closed.
TEST(NativeStreamFailure, EndsWithTheCodeOfTheFailure)
{
    // Each failure maps to one code: cancellation, timeout, a missing executable and an exit
    // reporting "Operation not permitted" get their own codes, while a workspace refusal and a
    // cancelled request both become "harness_execution_failed".
    const struct {
        const char* name;
        CompanionFailure failure;
        const char* code;
    } cases[] = {
        {"Cancelled", HarnessRunnerError::cancelled(), "harness_cancelled"},
        {"TimedOut", HarnessRunnerError::timedOut(), "harness_timeout"},
        {"Missing", HarnessRunnerError::executableMissing("Codex"), "harness_unavailable"},
        {"ExitWithPermission", HarnessRunnerError::failed(1, "Operation not permitted"), "harness_permission_denied"},
        {"WorkspaceRefusal", CompanionExecutionError::invalid("workspace_execution_failed"), "harness_execution_failed"},
        {"RequestCancelled", CancellationError{}, "harness_execution_failed"},
    };
    // Both modes run with a fresh encoder per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompanionNativeStreamEncoder responses(responseID, model, true, created);
        const QList<StreamFrame> frames =
            streamFrames(encode(responses, {reasoning("R"), text("partial")}, std::unexpected(c.failure)));
        // Open items are left open: after the reasoning and partial text deltas the stream goes
        // straight to response.failed.
        EXPECT_EQ(frameTypes(frames), (QStringList{"response.created", "response.in_progress", "response.output_item.added",
                                                   "response.reasoning_summary_part.added",
                                                   "response.reasoning_summary_text.delta", "response.output_item.added",
                                                   "response.content_part.added", "response.output_text.delta", "response.failed"}));
        // The failure takes the next sequence number, 8, as the ninth frame.
        EXPECT_EQ(frames.last().json().value("sequence_number").toInteger(), 8);
        // The error object repeats the code as its message, so no detail of the failure reaches
        // the client.
        EXPECT_EQ(frames.last().json().value("response").toObject(),
                  (QJsonObject{{"id", responseID}, {"object", "response"}, {"status", "failed"}, {"model", model},
                               {"error", QJsonObject{{"code", c.code}, {"message", c.code}}}}));

        // Chat mode gives four frames: the role chunk, "partial", an error chunk and [DONE].
        CompanionNativeStreamEncoder chat(chatID, model, false, created);
        const QString all = encode(chat, {text("partial")}, std::unexpected(c.failure));
        const QList<StreamFrame> chatFrames = streamFrames(all);
        ASSERT_EQ(chatFrames.size(), 4);
        // The error chunk holds only the error member, with no id, choices or finish reason.
        EXPECT_EQ(chatFrames[2].json(), (QJsonObject{{"error", QJsonObject{{"code", c.code}, {"message", c.code}}}}));
        EXPECT_EQ(chatFrames[3].data, "[DONE]");
        EXPECT_FALSE(all.contains("\"stop\""));
    }
}

// Every update of a tool is sent as a typed event, in chat mode too, with the chat framing's empty
// "choices" so that chunk readers skip it.
TEST(NativeStreamTools, AreTypedEventsInBothModes)
{
    // Chat mode, to show tool updates leave the chunk framing in place around them.
    CompanionNativeStreamEncoder encoder(chatID, model, false, created);
    const QList<StreamFrame> frames = streamFrames(
        encode(encoder,
               {text("A"), tool("t1", HarnessToolStatus::running, R"({"path":"index.html"})"),
                tool("t1", HarnessToolStatus::failed), tool("t2", HarnessToolStatus::stopped, std::nullopt, "cut"), text("AB")},
               success()));
    // Frame 0 is the role chunk and frame 1 carries "A", so the three tool events are frames 2 to
    // 4.
    EXPECT_EQ(frameTypes(frames).mid(2, 3), (QStringList{"pindrel.tool", "pindrel.tool", "pindrel.tool"}));
    // In chat mode tool events carry their own sequence numbers from 0, since chat chunks have
    // none; absent output is sent as an empty string and the empty choices array lets chunk
    // readers skip the frame.
    EXPECT_EQ(frames[2].json(), (QJsonObject{{"type", "pindrel.tool"}, {"sequence_number", 0}, {"id", "t1"}, {"name", "write"},
                                             {"arguments", R"({"path":"index.html"})"}, {"status", "running"}, {"output", ""},
                                             {"choices", QJsonArray()}}));
    // A failed tool is reported with status "error", and absent arguments become "{}".
    EXPECT_EQ(frames[3].json(), (QJsonObject{{"type", "pindrel.tool"}, {"sequence_number", 1}, {"id", "t1"}, {"name", "write"},
                                             {"arguments", "{}"}, {"status", "error"}, {"output", ""}, {"choices", QJsonArray()}}));
    EXPECT_EQ(frames[4].json().value("status").toString(), "stopped");
    EXPECT_EQ(frames[4].json().value("output").toString(), "cut");
    EXPECT_EQ(frames[4].json().value("sequence_number").toInt(), 2);
    // Tool updates do not disturb text tracking: "AB" after "A" still sends only "B".
    EXPECT_EQ(delta(frames[5]), (QJsonObject{{"content", "B"}}));
}

// A snapshot holding a slash, blank lines and "data: " must not split or forge a frame.
TEST(NativeStreamFrames, EscapeSlashesAndKeepEveryFrameOnItsLines)
{
    CompanionNativeStreamEncoder encoder(chatID, model, false, created);
    const QString frames = encoder.event(text("a/b\n\ndata: x"));
    // Two newlines remain: the one ending the data line and the blank line ending the frame.
    EXPECT_EQ(frames.count('\n'), 2) << "line breaks inside the text are escaped";
    EXPECT_TRUE(frames.contains(R"(a\/b\n\ndata: x)")) << frames.toStdString();
}

// responseObject builds a completed response from the final text, with a reasoning item placed
// first only when reasoning text is given.
TEST(ResponseObject, HasAReasoningItemOnlyWithReasoning)
{
    const QJsonObject message{{"id", "resp_1_message"},
                              {"type", "message"},
                              {"status", "completed"},
                              {"role", "assistant"},
                              {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", "Hi"}, {"annotations", QJsonArray()}}}}};
    EXPECT_EQ(CompanionNativeStreamEncoder::responseObject("resp_1", model, "Hi"),
              (QJsonObject{{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"model", model},
                           {"output", QJsonArray{message}}}));
    const QJsonArray output = CompanionNativeStreamEncoder::responseObject("resp_1", model, "Hi", "Think").value("output").toArray();
    ASSERT_EQ(output.size(), 2);
    // Unlike the streamed done item, this reasoning item has no status member.
    EXPECT_EQ(output[0].toObject(), (QJsonObject{{"id", "resp_1_reasoning"},
                                                 {"type", "reasoning"},
                                                 {"summary", QJsonArray{QJsonObject{{"type", "summary_text"}, {"text", "Think"}}}}}));
    EXPECT_EQ(output[1].toObject(), message);
}
