/*
 * Table-driven tests of HarnessStreamDecoder: each DecodeCase feeds a whole harness output through
 * a RecordingDecoder, then checks the final text, reasoning, session id, error, phase, tool list
 * and recorded event stream. Three suites share one test body: Merging covers how per-message
 * texts, session ids, errors and tool updates combine, Records the per-record dispatch rules, and
 * Families the record shapes of each harness. Separate tests then check how lines are cut across
 * append calls, consume beside buffered bytes, invalid UTF-8, and the length caps on tool detail
 * and output.
 */
#include "DecoderTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace pindrel;
using namespace pindrel::test;

namespace {

// One decoding case: the harness's output (lines separated by "\n") and what must come out. A null
// expectation is not checked; "-" stands for an absent session id or error. `tools` and `events` list
// one tool or event per line.
struct DecodeCase {
    // Serves both as the printed parameter and, through caseName, as the test name suffix, so it
    // must be unique within its suite and use only the letters, digits and underscores gtest
    // accepts.
    const char* name;
    // Chooses the record rules, so one line can decode differently:
    // {"type":"session","id":"p1","sessionId":"other"} gives session p1 under pi but other under
    // claude, item.completed agent messages make text only under codex, and lines that are not
    // JSON objects become text for pi, hermes and gemini but are ignored by claude.
    HarnessKind harness;
    // Fed by one append and one finish, so the last line needs no line feed. Under the plain-text
    // harnesses each line that is not a JSON object comes back as text with a "\n" added, so
    // "[1,2]" under pi gives "[1,2]\n", and pi also strips colour escape sequences.
    const char* output;
    // Texts are kept per message key and joined with a blank line in the order keys first appear:
    // in KeysJoinWithABlankLineInFirstSeenOrder a gets A then C, b gets B, then a text record
    // replaces b with D, giving "AC\n\nD". A withdrawn key leaves the join, and reusing it later
    // starts it fresh, which is why WithdrawnMessagesLeaveTheJoin ends on "F" and not "BF".
    const char* text = nullptr;
    // Reasoning collects apart from text; in FlatMessageBlocksReplaceInOneUpdate a thinking block
    // in the assistant content sets reasoning T while its text blocks replace the text with AB.
    const char* reasoning = nullptr;
    // An empty id is never stored; among the keys, session_id wins over thread_id, a non-string
    // sessionID is skipped, and under pi a session record's own id comes first.
    const char* session = nullptr;
    // The tables fix where the message comes from: inside an error object data.message comes
    // before message and name, and an empty object gives "Provider request failed" without looking
    // at the record's own message; a string error or the record message is taken as is. Retry
    // notices such as api_retry, even with is_error, and a Reconnecting error object set only the
    // phase, while a string error saying Reconnecting is still stored.
    const char* error = nullptr;
    // The phase after the last record, such as Thinking, Responding, Running tools, Preparing
    // tool, Provider retrying or a harness's own native_phase text.
    const char* phase = nullptr;
    // One describe line per tool in the decoder's order, e.g. "t Read completed". A completed or
    // failed tool never goes back to running, a failure replaces a completion, a later record
    // without a name keeps a known name, a string path becomes the detail ahead of a numeric
    // command, and an empty output or empty input never clears what is stored. Two id-less calls
    // in a row share one activity, tool-0 in FlatToolCallsWithoutIdsShareOneActivity.
    const char* tools = nullptr;
    // The whole event stream joined by "\n", with "" meaning no events at all. Every JSON record
    // starts its events with activity, even when it changes nothing; text from a delta or
    // replacement follows its phase, so the decoder repeats an unchanged phase with each text,
    // while a withdrawal sends the shorter text alone. An identical replacement sends nothing
    // more: in SameReplacementTwiceEmitsOnce the second C gives only activity. Plain text lines
    // send no activity.
    const char* events = nullptr;
};

// gtest finds this printer by argument-dependent lookup, since it shares the anonymous namespace
// with DecodeCase; without it a failing case would be printed as raw object bytes instead of by
// name.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

// A present empty string stays empty, so "" in a case asserts a stored empty value, not an absent
// one.
QString optionalText(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("-");
}

// Value-parameterised, so each DecodeCase in the three suites runs as its own test.
class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, ProducesTheExpectedState)
{
    const DecodeCase& c = GetParam();
    // Recording starts at construction, so the event list covers everything from the first record
    // on.
    RecordingDecoder run(c.harness);
    // The QByteArray stops at the C string's terminating NUL; feed appends it all and then
    // finishes, so a last line without a line feed is still read.
    run.feed(QByteArray(c.output));
    // A reference into run's decoder, valid for the whole body since run lives until its end.
    const HarnessStreamDecoder& decoder = *run.decoder;
    // An empty expectation is still checked: .text = "" asserts that nothing ended up as text, as
    // in IsErrorTakesTheResultText, where the result went to the error instead.
    if (c.text) {
        EXPECT_EQ(decoder.text(), QString::fromUtf8(c.text));
    }
    if (c.reasoning) {
        EXPECT_EQ(decoder.reasoning(), QString::fromUtf8(c.reasoning));
    }
    if (c.session) {
        // sessionID() and error() are optionals, so both go through optionalText to compare with
        // the tables' marker.
        EXPECT_EQ(optionalText(decoder.sessionID()), QString::fromUtf8(c.session));
    }
    if (c.error) {
        EXPECT_EQ(optionalText(decoder.error()), QString::fromUtf8(c.error));
    }
    if (c.phase) {
        // Before any record sets a phase it reads Thinking, as EmptyTextDoesNothing shows.
        EXPECT_EQ(decoder.phase(), QString::fromUtf8(c.phase));
    }
    if (c.tools) {
        // Joining with "\n" matches the tables' one-per-line layout; an empty tool list joins to
        // "", which AgyThinkingStepMakesNoTool asserts.
        EXPECT_EQ(run.tools().join(u'\n'), QString::fromUtf8(c.tools));
    }
    if (c.events) {
        // Events are compared in full, order and repeats included.
        EXPECT_EQ(run.events.join(u'\n'), QString::fromUtf8(c.events));
    }
}

// The returned name becomes the per-case suffix after each suite's prefix, so a failure reads like
// Merging/Decoding.ProducesTheExpectedState/EmptyTextDoesNothing.
std::string caseName(const testing::TestParamInfo<DecodeCase>& info)
{
    return info.param.name;
}

using K = HarnessKind;

// Merging: texts and reasoning per message, session ids, error texts, tool updates.
INSTANTIATE_TEST_SUITE_P(Merging, Decoding, testing::Values(
    DecodeCase{.name = "DeltasOfOneKeyJoinWithoutSeparator", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"a","delta":"A"}
{"type":"text_delta","part_id":"a","delta":"B"})",
        .text = "AB",
        .events = "activity\nphase:Responding\ntext:A\nactivity\nphase:Responding\ntext:AB"},
    DecodeCase{.name = "KeysJoinWithABlankLineInFirstSeenOrder", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"a","delta":"A"}
{"type":"text_delta","part_id":"b","delta":"B"}
{"type":"text_delta","part_id":"a","delta":"C"}
{"type":"text","part_id":"b","text":"D"})",
        .text = "AC\n\nD"},
    DecodeCase{.name = "EveryMessageCanChangeLater", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"a","delta":"Hello"}
{"type":"text_delta","part_id":"b","delta":"World"}
{"type":"text","part_id":"b","text":"Wor"}
{"type":"text","part_id":"a","text":"Hello"}
{"type":"text","part_id":"a","text":"Hi"}
{"type":"text_delta","part_id":"b","delta":"ld"}
{"type":"text","part_id":"b","text":"World!"}
{"type":"text_delta","part_id":"c","delta":"C"}
{"type":"text_delta","part_id":"b","delta":"?"}
{"type":"text","part_id":"c","text":"C"})",
        .text = "Hi\n\nWorld!?\n\nC",
        .events = "activity\nphase:Responding\ntext:Hello\n"
                  "activity\nphase:Responding\ntext:Hello\n\nWorld\n"
                  "activity\nphase:Responding\ntext:Hello\n\nWor\n"
                  "activity\n"
                  "activity\nphase:Responding\ntext:Hi\n\nWor\n"
                  "activity\nphase:Responding\ntext:Hi\n\nWorld\n"
                  "activity\nphase:Responding\ntext:Hi\n\nWorld!\n"
                  "activity\nphase:Responding\ntext:Hi\n\nWorld!\n\nC\n"
                  "activity\nphase:Responding\ntext:Hi\n\nWorld!?\n\nC\n"
                  "activity"},
    DecodeCase{.name = "WithdrawnMessagesLeaveTheJoin", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"a","delta":"A"}
{"type":"text_delta","part_id":"b","delta":"B"}
{"type":"text_delta","part_id":"c","delta":"C"}
{"type":"text_withdrawn","part_id":"b"}
{"type":"text_withdrawn","part_id":"unknown"}
{"type":"text_delta","part_id":"c","delta":"D"}
{"type":"text_withdrawn","part_id":"c"}
{"type":"text_delta","part_id":"e","delta":"E"}
{"type":"text_withdrawn","part_id":"a"}
{"type":"text_withdrawn","part_id":"e"}
{"type":"text_delta","part_id":"b","delta":"F"})",
        .text = "F",
        .events = "activity\nphase:Responding\ntext:A\n"
                  "activity\nphase:Responding\ntext:A\n\nB\n"
                  "activity\nphase:Responding\ntext:A\n\nB\n\nC\n"
                  "activity\ntext:A\n\nC\n"
                  "activity\n"
                  "activity\nphase:Responding\ntext:A\n\nCD\n"
                  "activity\ntext:A\n"
                  "activity\nphase:Responding\ntext:A\n\nE\n"
                  "activity\ntext:E\n"
                  "activity\ntext:\n"
                  "activity\nphase:Responding\ntext:F"},
    // Claude Code gives up the blocks of a message whose stream broke off from a block on; the text of
    // the blocks before it stays.
    DecodeCase{.name = "AbandonedBlocksLoseTheirTextOnly", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Kept."}}}
{"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"First "}}}
{"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"Write","input":{}}}}
{"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"and cu"}}}
{"type":"stream_event","event":{"type":"message_stop"},"abandoned_blocks":{"api_message_id":"m2","from_block_index":2}}
{"type":"system","subtype":"api_retry","attempt":1,"error":"unknown"})",
        .text = "Kept.\n\nFirst ", .error = "-", .phase = "Provider retrying"},
    DecodeCase{.name = "AbandonedMessageWithoutKnownBlocksLosesAllItsText", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Cut"}}}
{"type":"stream_event","event":{"type":"message_stop"},"abandoned_blocks":{"api_message_id":"m1","from_block_index":3}}
{"type":"result","subtype":"success","is_error":false,"result":"Done."})",
        .text = "Done.", .error = "-"},
    // Pi retries a failed call by itself: the failure and the failed message's text go; a failure after
    // the last retry stays.
    DecodeCase{.name = "PiRetryWithdrawsTheFailedMessage", .harness = K::pi,
        .output = R"({"type":"message_start","message":{"role":"assistant"}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Answer."}}
{"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Answer."}],"stopReason":"stop"}}
{"type":"message_start","message":{"role":"assistant"}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Cut"}}
{"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Cut"}],"stopReason":"error","errorMessage":"terminated"}}
{"type":"auto_retry_start","attempt":1,"maxAttempts":3,"errorMessage":"terminated"}
{"type":"message_start","message":{"role":"assistant"}}
{"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"terminated again"}})",
        .text = "Answer.", .error = "terminated again", .phase = "Thinking"},
    DecodeCase{.name = "SameReplacementTwiceEmitsOnce", .harness = K::claude,
        .output = "{\"type\":\"text\",\"text\":\"C\"}\n{\"type\":\"text\",\"text\":\"C\"}",
        .text = "C",
        .events = "activity\nphase:Responding\ntext:C\nactivity"},
    DecodeCase{.name = "EmptyTextDoesNothing", .harness = K::claude,
        .output = R"({"type":"text","text":""})",
        .text = "", .phase = "Thinking", .events = "activity"},
    DecodeCase{.name = "ReasoningAndTextSetTheirPhaseFirst", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"R"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"T"}}})",
        .text = "T", .reasoning = "R", .phase = "Responding",
        .events = "activity\nphase:Thinking\nactivity\nphase:Thinking\nreasoning:R\nactivity\nphase:Responding\ntext:T"},
    DecodeCase{.name = "SessionPrefersSessionIdOverThreadId", .harness = K::codex,
        .output = R"({"thread_id":"t1","session_id":"s1"})", .session = "s1"},
    DecodeCase{.name = "SessionSkipsAnIdOfTheWrongType", .harness = K::codex,
        .output = R"({"sessionID":42,"thread_id":"t1"})", .session = "t1"},
    DecodeCase{.name = "PiSessionRecordIdWins", .harness = K::pi,
        .output = R"({"type":"session","id":"p1","sessionId":"other"})", .session = "p1"},
    DecodeCase{.name = "SessionRecordIdCountsOnlyForPi", .harness = K::claude,
        .output = R"({"type":"session","id":"p1","sessionId":"other"})", .session = "other"},
    DecodeCase{.name = "EmptySessionIdIsIgnored", .harness = K::claude,
        .output = R"({"session_id":""})", .session = "-", .events = "activity"},
    DecodeCase{.name = "SessionIsReportedWhenItChanges", .harness = K::claude,
        .output = "{\"session_id\":\"a\"}\n{\"session_id\":\"a\"}\n{\"session_id\":\"b\"}",
        .session = "b", .events = "activity\nsession:a\nactivity\nactivity\nsession:b"},
    DecodeCase{.name = "ErrorObjectDataMessageWins", .harness = K::claude,
        .output = R"({"type":"error","error":{"data":{"message":"D"},"message":"M","name":"N"},"message":"R"})", .error = "D"},
    DecodeCase{.name = "ErrorObjectName", .harness = K::claude,
        .output = R"({"type":"error","error":{"name":"N"}})", .error = "N"},
    DecodeCase{.name = "EmptyErrorObjectIgnoresTheRecordMessage", .harness = K::claude,
        .output = R"({"type":"error","error":{},"message":"M"})", .error = "Provider request failed"},
    DecodeCase{.name = "ErrorText", .harness = K::claude,
        .output = R"({"type":"turn.failed","error":"E"})", .error = "E"},
    DecodeCase{.name = "ErrorRecordMessage", .harness = K::claude,
        .output = R"({"type":"session.error","message":"M"})", .error = "M"},
    DecodeCase{.name = "ErrorWithoutAnyText", .harness = K::claude,
        .output = R"({"type":"pindrel_error"})", .error = "Provider request failed"},
    DecodeCase{.name = "RunningNeverReopensAFinishedTool", .harness = K::gemini,
        .output = R"({"type":"tool_result","tool_id":"t","tool_name":"Read","status":"success"}
{"type":"tool_use","tool_id":"t"})",
        .tools = "t Read completed",
        .events = "activity\nphase:Thinking\ntool:t Read completed\nactivity\nphase:Thinking\ntool:t Read completed"},
    DecodeCase{.name = "FailedReplacesCompleted", .harness = K::gemini,
        .output = R"({"type":"tool_result","tool_id":"t","status":"success"}
{"type":"tool_result","tool_id":"t","status":"error","output":"late failure"})",
        .tools = "t Tool failed output=late failure"},
    DecodeCase{.name = "PlaceholderNameKeepsAKnownName", .harness = K::gemini,
        .output = R"({"type":"tool_use","tool_id":"t","name":"Tool"}
{"type":"tool_use","tool_id":"u","name":"Grep"}
{"type":"tool_result","tool_id":"u"})",
        .tools = "t Tool running\nu Grep completed"},
    DecodeCase{.name = "DetailIsTheFirstTextKey", .harness = K::gemini,
        .output = R"({"type":"tool_use","tool_id":"t","name":"X","input":{"command":7,"path":"a.txt","query":"q"}})",
        .tools = R"(t X running detail=a.txt args={"command":7,"path":"a.txt","query":"q"})"},
    DecodeCase{.name = "EmptyInputOnlyFillsMissingArguments", .harness = K::gemini,
        .output = R"({"type":"tool_use","tool_id":"t","name":"X","input":{}}
{"type":"tool_use","tool_id":"u","name":"Y","input":{"path":"p"}}
{"type":"tool_use","tool_id":"u","input":{}}
{"type":"tool_use","tool_id":"u","input":["path","q"]}
{"type":"tool_use","tool_id":"u","input":{"description":""}})",
        .tools = "t X running args={}\nu Y running detail= args={\"description\":\"\"}"},
    DecodeCase{.name = "EmptyOutputKeepsTheStoredOutput", .harness = K::gemini,
        .output = R"({"type":"tool_result","tool_id":"t","output":"first"}
{"type":"tool_result","tool_id":"t","output":""})",
        .tools = "t Tool completed output=first"},
    DecodeCase{.name = "ToolPhaseFollowsRunningTools", .harness = K::gemini,
        .output = R"({"type":"tool_use","tool_id":"a","name":"A"}
{"type":"tool_use","tool_id":"b","name":"B"}
{"type":"tool_result","tool_id":"b"}
{"type":"tool_result","tool_id":"a"})",
        .phase = "Thinking",
        .events = "activity\nphase:Running tools\ntool:a A running\nactivity\nphase:Running tools\ntool:b B running\n"
                  "activity\nphase:Running tools\ntool:b B completed\nactivity\nphase:Thinking\ntool:a A completed"}),
    caseName);

// The record dispatch: plain text, common rules, flat records and the content operations.
INSTANTIATE_TEST_SUITE_P(Records, Decoding, testing::Values(
    DecodeCase{.name = "EmptyLinesSendNothing", .harness = K::pi, .output = "\n\n\n", .events = ""},
    DecodeCase{.name = "PiPlainTextLosesColourSequences", .harness = K::pi,
        .output = "\x1b[1;32mword\x1b[0m  \n\x1b[2K\x1b[0m  \n", .text = "word  \n",
        .events = "phase:Responding\ntext:word  \n"},
    DecodeCase{.name = "HermesPlainTextLines", .harness = K::hermes, .output = "one\ntwo\n", .text = "one\ntwo\n"},
    DecodeCase{.name = "GeminiPlainTextBesideRecords", .harness = K::gemini,
        .output = "Loaded cached credentials.\n{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"Hi\",\"delta\":true}",
        .text = "Loaded cached credentials.\nHi"},
    DecodeCase{.name = "PiJsonArrayIsPlainText", .harness = K::pi, .output = "[1,2]", .text = "[1,2]\n"},
    DecodeCase{.name = "PiCarriageReturnStaysInTheLine", .harness = K::pi, .output = "hello\r\n", .text = "hello\r\n"},
    DecodeCase{.name = "ClaudeIgnoresPlainText", .harness = K::claude, .output = "hello\n[1,2]\n\"x\"\n{broken", .events = ""},
    DecodeCase{.name = "RecordTypeIsLowercased", .harness = K::claude,
        .output = R"({"type":"RESULT","result":"R"})", .text = "R"},
    DecodeCase{.name = "ReconnectingErrorObjectIsOnlyAPhase", .harness = K::codex,
        .output = R"({"type":"error","error":{"message":"Reconnecting... 1/5"}})",
        .error = "-", .phase = "Provider retrying"},
    DecodeCase{.name = "ReconnectingErrorTextIsStoredByTheErrorTextRule", .harness = K::codex,
        .output = R"({"type":"error","error":"Reconnecting... 1/5"})",
        .error = "Reconnecting... 1/5", .phase = "Provider retrying"},
    DecodeCase{.name = "UserRecordWithIsErrorStoresNoError", .harness = K::claude,
        .output = R"({"type":"user","is_error":true,"result":"x"})", .error = "-"},
    DecodeCase{.name = "IsErrorTakesTheResultText", .harness = K::claude,
        .output = R"({"type":"result","is_error":true,"result":"Invalid API key"})", .text = "", .error = "Invalid API key"},
    DecodeCase{.name = "PermissionDenialsFailTheTurn", .harness = K::claude,
        .output = R"({"type":"text","text":"partial"}
{"type":"result","is_error":false,"result":"final","permission_denials":[{"tool_name":"Bash"}]})",
        .text = "partial", .error = "Claude Code requires permission."},
    DecodeCase{.name = "ResultEqualToTheTextSendsNoText", .harness = K::claude,
        .output = "{\"type\":\"text\",\"text\":\"same\"}\n{\"type\":\"result\",\"result\":\"same\",\"permission_denials\":[]}",
        .text = "same", .events = "activity\nphase:Responding\ntext:same\nactivity"},
    DecodeCase{.name = "ResultWithErrorStatusSkipsItsText", .harness = K::gemini,
        .output = R"({"type":"result","status":"error","error":{"message":"quota"},"text":"ignored"})",
        .text = "", .error = "quota"},
    DecodeCase{.name = "ResultTextFallsBackToText", .harness = K::claude,
        .output = R"({"type":"result","text":"T"})", .text = "T"},
    DecodeCase{.name = "FlatToolCallsWithoutIdsShareOneActivity", .harness = K::gemini,
        .output = R"({"type":"tool_use","name":"A"}
{"type":"tool_use","tool_name":"B","input":null,"parameters":{"path":"p"}})",
        .tools = "tool-0 B running"},
    DecodeCase{.name = "FlatToolCallTakesParameters", .harness = K::gemini,
        .output = R"({"type":"tool_use","tool_id":"w","tool_name":"write_file","parameters":{"file_path":"index.html"}}
{"type":"tool_result","tool_id":"w","status":"success"})",
        .tools = R"(w write_file completed detail=index.html args={"file_path":"index.html"})"},
    DecodeCase{.name = "FlatTextRecords", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"p","text":"A"}
{"type":"text_delta","part_id":"p","delta":"B"}
{"type":"text","text":"C"}
{"type":"text","text":"D","delta":null}
{"type":"assistant_message","delta":"E"})",
        .text = "AB\n\nCDE"},
    DecodeCase{.name = "ThinkingRecordOnlySetsThePhase", .harness = K::claude,
        .output = "{\"type\":\"text\",\"text\":\"x\"}\n{\"type\":\"thinking\"}", .phase = "Thinking",
        .events = "activity\nphase:Responding\ntext:x\nactivity\nphase:Thinking"},
    DecodeCase{.name = "FlatMessages", .harness = K::gemini,
        .output = R"({"type":"message","role":"user","content":"prompt"}
{"type":"message","role":"assistant","content":"Do","delta":true}
{"type":"message","content":"ne.","delta":true}
{"type":"message","role":"assistant","content":"!","delta":"yes"})",
        .text = "!"},
    DecodeCase{.name = "FlatMessageBlocksReplaceInOneUpdate", .harness = K::gemini,
        .output = R"({"type":"message","content":"old","delta":true}
{"type":"assistant","content":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"},{"type":"thinking","text":"T"}]})",
        .text = "AB", .reasoning = "T",
        .events = "activity\nphase:Responding\ntext:old\nactivity\nphase:Responding\ntext:AB\nphase:Thinking\nreasoning:T"},
    DecodeCase{.name = "ContentTextOfBlocksAndOfOtherValues", .harness = K::gemini,
        .output = R"({"type":"tool_result","tool_id":"a","content":[{"type":"text","text":"A"},{"type":"image","text":"no"},{"type":"text","text":"B"}]}
{"type":"tool_result","tool_id":"b","content":["bare"]}
{"type":"tool_result","tool_id":"c","output":"out","content":"ignored"}
{"type":"tool_result","tool_id":"d","content":[{"type":"text"}]}
{"type":"tool_end","tool_id":"e","is_error":true,"content":{"text":"x"}})",
        .tools = "a Tool completed output=AB\nb Tool completed\nc Tool completed output=out\nd Tool completed\ne Tool failed"},
    DecodeCase{.name = "StatusPhasesOfOtherRecords", .harness = K::codex,
        .output = R"({"type":"text","text":"x"}
{"type":"turn.started"}
{"type":"text","text":"y"}
{"type":"permission.asked"})",
        .phase = "Waiting for permission"},
    DecodeCase{.name = "NativePhase", .harness = K::openCode,
        .output = R"({"type":"native_phase","phase":"Approving tool permission"})", .phase = "Approving tool permission"},
    DecodeCase{.name = "RetryNoticeIsAPhaseNotAnError", .harness = K::claude,
        .output = R"({"type":"system","subtype":"api_retry","attempt":1,"error_status":529,"error":"overloaded_error","session_id":"s"}
{"type":"system","subtype":"api_retry","attempt":2,"is_error":true,"error":"rate_limit"})",
        .session = "s", .error = "-", .phase = "Provider retrying",
        .events = "activity\nsession:s\nphase:Provider retrying\nactivity\nphase:Provider retrying"},
    DecodeCase{.name = "FailureAfterRetriesIsStillAnError", .harness = K::claude,
        .output = R"({"type":"system","subtype":"api_retry","error":"authentication_failed"}
{"type":"result","is_error":true,"result":"Invalid API key"})",
        .error = "Invalid API key"},
    DecodeCase{.name = "OtherSystemRecordsWithAnErrorTextStillFail", .harness = K::claude,
        .output = R"({"type":"system","subtype":"status","error":"boom"})", .error = "boom"}),
    caseName);

// The record families of each harness.
INSTANTIATE_TEST_SUITE_P(Families, Decoding, testing::Values(
    DecodeCase{.name = "OllamaChunks", .harness = K::ollama,
        .output = R"({"message":{"role":"assistant","thinking":"","content":"Hi"}}
{"message":{"thinking":"hm","content":""},"done":false}
{"type":"result","result":"not for Ollama","message":{"content":" there"}})",
        .text = "Hi there", .reasoning = "hm"},
    DecodeCase{.name = "OllamaErrorOnly", .harness = K::ollama,
        .output = R"({"error":"model 'x' not found"})", .text = "", .error = "model 'x' not found", .events = "activity"},
    DecodeCase{.name = "AgySuccessWritesTheResponseWithoutText", .harness = K::agy,
        .output = R"({"event":"result","result":{"status":"success","response":"R","conversation_id":"c1"}})",
        .text = "R", .session = "c1", .error = "-"},
    DecodeCase{.name = "AgySuccessKeepsStreamedText", .harness = K::agy,
        .output = R"({"event":"step_update","step_update":{"step_type":"agent_response","text_delta":"S"}}
{"event":"result","result":{"status":"SUCCESS","response":"R"}})",
        .text = "S", .error = "-"},
    DecodeCase{.name = "AgyResultWithoutStatusFails", .harness = K::agy,
        .output = R"({"event":"result","result":{}})", .error = "AGY failed"},
    DecodeCase{.name = "AgyResultErrorText", .harness = K::agy,
        .output = R"({"event":"result","result":{"status":"ERROR","error":"quota"}})", .error = "quota"},
    DecodeCase{.name = "AgyToolIds", .harness = K::agy,
        .output = R"({"event":"step_update","step_update":{"step_type":"tool","tool_name":"write","state":"DONE"}}
{"event":"step_update","step_update":{"step_type":"tool","conversation_id":"c","step_index":3,"state":"ERROR"}}
{"event":"step_update","step_update":{"step_type":"tool","conversation_id":"c","step_index":"7","tool_info":{"path":"a"}}}
{"event":"step_update","step_update":{"step_type":"tool","conversation_id":"c","step_index":1.5}}
{"event":"step_update","step_update":{"step_type":"tool","conversation_id":"c","step_index":true}})",
        .session = "c",
        .tools = "agy--0 write completed\nagy-c-3 Tool failed\nagy-c-7 Tool running detail=a args={\"path\":\"a\"}\n"
                 "agy-c-1.5 Tool running\nagy-c-true Tool running"},
    DecodeCase{.name = "AgyThinkingStepMakesNoTool", .harness = K::agy,
        .output = R"({"event":"step_update","step_update":{"step_type":"thinking"}})",
        .tools = "", .events = "activity\nphase:Thinking"},
    DecodeCase{.name = "AgyEventEndsTheLine", .harness = K::agy,
        .output = R"({"event":"other","type":"result","result":"X"})", .text = "", .error = "-"},
    DecodeCase{.name = "AgyRecordWithoutEventIsFlat", .harness = K::agy,
        .output = R"({"type":"result","result":"X"})", .text = "X"},
    DecodeCase{.name = "ClaudeStreamedTextIsNotDoubled", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}}
{"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"Hello"}]}})",
        .text = "Hello",
        .events = "activity\nphase:Thinking\nactivity\nphase:Responding\ntext:Hel\nactivity\nphase:Responding\ntext:Hello\nactivity"},
    DecodeCase{.name = "ClaudeToolOnlyAssistantKeepsTheText", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
{"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"Hello"}}}
{"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":"tu1","name":"Bash","input":{}}}}
{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}}]}})",
        .text = "Hello", .phase = "Running tools", .tools = R"(tu1 Bash running detail=ls args={"command":"ls"})"},
    DecodeCase{.name = "ClaudeToolResultFailsTheToolAndKeepsItsName", .harness = K::claude,
        .output = R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}}]}}
{"type":"user","is_error":true,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","is_error":true,"content":[{"type":"text","text":"boom"}]}]}})",
        .text = "Let me look.", .error = "-", .phase = "Thinking",
        .tools = R"(tu1 Bash failed detail=ls output=boom args={"command":"ls"})"},
    DecodeCase{.name = "ClaudeInnerEventsReadExactly", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m9"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}}
{"type":"stream_event","event":{"type":"Content_Block_Delta","delta":{"type":"text_delta","text":"x"}}}
{"type":"stream_event","event":{"type":"message_start"}}
{"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking","thinking":"T"}}})",
        .reasoning = "T",
        .events = "activity\nphase:Thinking\nactivity\nactivity\nactivity\nactivity\nphase:Thinking\nreasoning:T"},
    DecodeCase{.name = "ClaudeMessagesAreKeyedByTheirIds", .harness = K::claude,
        .output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"a"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"first"}}}
{"type":"stream_event","event":{"type":"message_start","message":{}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"second"}}}
{"type":"tool_use","name":"Read"}
{"type":"assistant","message":{"id":"a","content":[{"type":"text","text":"FIRST"}]}})",
        .text = "FIRST\n\nsecond", .tools = "tool-2 Read running"},
    DecodeCase{.name = "PiStreamedTextIsNotDoubled", .harness = K::pi,
        .output = R"({"type":"message_start","message":{"role":"assistant","content":[]}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Do"},"message":{"role":"assistant"}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"ne."}}
{"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Done."}]}})",
        .text = "Done."},
    DecodeCase{.name = "PiIdOnlyOnMessageEndKeepsBothTexts", .harness = K::pi,
        .output = R"({"type":"message_start","message":{"role":"assistant","content":[]}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Done."}}
{"type":"message_end","message":{"id":"x","role":"assistant","content":[{"type":"text","text":"Done."}]}})",
        .text = "Done.\n\nDone."},
    DecodeCase{.name = "PiOnlyAssistantMessagesOpenAMessage", .harness = K::pi,
        .output = R"({"type":"message_start","message":{"role":"user"}}
{"type":"message_start","message":{"role":"assistant"}}
{"type":"message_update","assistantMessageEvent":{"type":"toolcall_start"}}
{"type":"tool_execution_start","toolName":"bash","args":{"command":"ls"}})",
        .events = "activity\nactivity\nphase:Thinking\nactivity\nphase:Preparing tool\n"
                  "activity\nphase:Running tools\ntool:tool-1 bash running detail=ls args={\"command\":\"ls\"}"},
    DecodeCase{.name = "PiStopReasonErrorStillAppliesTheBlocks", .harness = K::pi,
        .output = R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","content":[{"type":"text","text":"partial"}]}}
{"type":"turn_end","message":{"role":"assistant","stopReason":"aborted","errorMessage":"Aborted by user"}})",
        .text = "partial", .error = "Aborted by user"},
    DecodeCase{.name = "PiStopReasonErrorWithoutMessage", .harness = K::pi,
        .output = R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","content":[]}})",
        .error = "Provider request failed"},
    DecodeCase{.name = "PiToolExecution", .harness = K::pi,
        .output = R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"write","args":{"path":"index.html"}}
{"type":"tool_execution_update","toolCallId":"c1","toolName":"write","partialResult":{"content":[{"type":"text","text":"half"}]}}
{"type":"tool_execution_end","toolCallId":"c1","toolName":"write","result":{"content":[{"type":"text","text":"ok"}]}}
{"type":"tool_execution_start","toolCallId":"c2","toolName":"bash"}
{"type":"tool_execution_end","toolCallId":"c2","toolName":"bash","isError":true,"result":{"content":"denied"}}
{"type":"tool_execution_start","toolCallId":"c3","toolName":"ls"}
{"type":"tool_execution_end","toolCallId":"c3","isError":1})",
        .phase = "Thinking",
        .tools = "c1 write completed detail=index.html output=ok args={\"path\":\"index.html\"}\nc2 bash failed output=denied\nc3 ls completed"},
    DecodeCase{.name = "PiPhases", .harness = K::pi,
        .output = "{\"type\":\"compaction_start\"}\n{\"type\":\"compaction_end\"}\n{\"type\":\"auto_retry_start\"}",
        .events = "activity\nphase:Compacting conversation\nactivity\nphase:Thinking\nactivity\nphase:Provider retrying"},
    DecodeCase{.name = "CodexCommandWithExitCodeFails", .harness = K::codex,
        .output = R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"make","exit_code":2}}
{"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"make","status":"completed","exit_code":2,"aggregated_output":"error"}})",
        .tools = R"(i1 Shell failed detail=make output=error args={"aggregated_output":"error","command":"make","exit_code":2,"id":"i1","status":"completed","type":"command_execution"})",
        .events = "activity\nphase:Running tools\ntool:i1 Shell running detail=make args={\"command\":\"make\",\"exit_code\":2,\"id\":\"i1\",\"type\":\"command_execution\"}\n"
                  "activity\nphase:Thinking\ntool:i1 Shell failed detail=make output=error args={\"aggregated_output\":\"error\",\"command\":\"make\",\"exit_code\":2,\"id\":\"i1\",\"status\":\"completed\",\"type\":\"command_execution\"}"},
    DecodeCase{.name = "CodexToolNamesAndStatuses", .harness = K::codex,
        .output = R"({"type":"item.completed","item":{"id":"a","type":"mcp_tool_call","status":"completed"}}
{"type":"item.completed","item":{"id":"b","type":"mcp_tool_call","tool":"search","status":"failed"}}
{"type":"item.updated","item":{"id":"c","type":"web_search","query":"cats","result":[{"type":"text","text":"found"}]}}
{"type":"item.completed","item":{"id":"d","type":"file_change","exit_code":0.0}}
{"type":"item.completed","item":{"id":"e","type":"todo_list"}})",
        .tools = "a Mcp Tool Call completed args={\"id\":\"a\",\"status\":\"completed\",\"type\":\"mcp_tool_call\"}\n"
                 "b search failed args={\"id\":\"b\",\"status\":\"failed\",\"tool\":\"search\",\"type\":\"mcp_tool_call\"}\n"
                 "c Web Search running detail=cats output=found args={\"id\":\"c\",\"query\":\"cats\",\"result\":[{\"text\":\"found\",\"type\":\"text\"}],\"type\":\"web_search\"}\n"
                 "d Edit files completed args={\"exit_code\":0,\"id\":\"d\",\"type\":\"file_change\"}"},
    DecodeCase{.name = "CodexItemsWithoutIdUseTheCurrentMessage", .harness = K::codex,
        .output = R"({"type":"item.completed","item":{"type":"agent_message","text":"A"}}
{"type":"item.completed","item":{"type":"agent_message","text":"B"}}
{"type":"item.completed","item":{"id":"r","type":"reasoning","text":"why"}}
{"type":"item.completed","item":{"id":"m","type":"agent_message","text":"C"}})",
        .text = "B\n\nC", .reasoning = "why"},
    DecodeCase{.name = "CodexItemsNeedTheCodexHarness", .harness = K::claude,
        .output = R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"A"}})",
        .text = "", .events = "activity"},
    DecodeCase{.name = "OpenCodeRunOutput", .harness = K::openCode,
        .output = R"({"type":"step_start","sessionID":"ses_1","part":{"id":"p0","type":"step-start"}}
{"type":"reasoning","sessionID":"ses_1","part":{"id":"r1","type":"Reasoning","text":"hmm"}}
{"type":"text","sessionID":"ses_1","part":{"id":"p1","type":"text","text":"Done."}}
{"type":"step_finish","sessionID":"ses_1","part":{"id":"p2","type":"step-finish"}})",
        .text = "Done.", .reasoning = "hmm", .session = "ses_1", .phase = "Thinking"},
    DecodeCase{.name = "OpenCodeToolParts", .harness = K::openCode2,
        .output = R"({"type":"tool_use","part":{"type":"tool","tool":"bash"}}
{"type":"tool_use","part":{"type":"tool_use","callID":"c","id":"p","tool":"bash","state":{"status":"error","error":"denied","input":{"command":"rm"}}}}
{"type":"tool_use","part":{"type":"TOOL","id":"p2","state":{"status":"completed","output":"ok","error":"no"}}})",
        .tools = "tool-0 bash running\nc bash failed detail=rm output=denied args={\"command\":\"rm\"}\np2 Tool completed output=ok"},
    DecodeCase{.name = "OpenCodeTransportRecords", .harness = K::openCode,
        .output = R"({"type":"text_delta","part_id":"p1","delta":"Do"}
{"type":"text_delta","part_id":"p1","delta":"ne"}
{"type":"text","part":{"id":"p1","type":"text","text":"Done."}}
{"type":"thinking"}
{"type":"native_phase","phase":"Conversation compacted"}
{"type":"error","error":null})",
        .text = "Done.", .error = "Provider request failed", .phase = "Conversation compacted"}),
    caseName);

// MARK: - Lines

TEST(HarnessStreamDecoderLines, CutsOnLineFeedsAndReadsTheTailOnFinish)
{
    // Hermes output is plain text, so each complete line becomes text with its line feed, which
    // lets this test follow the bytes across separate calls.
    RecordingDecoder run(HarnessKind::hermes);
    // Only the part before the line feed is read; "tw" waits in the buffer.
    run.decoder->append("one\ntw");
    EXPECT_EQ(run.decoder->text(), QStringLiteral("one\n"));
    // Still no line feed, so "two" stays unread.
    run.decoder->append("o");
    EXPECT_EQ(run.decoder->text(), QStringLiteral("one\n"));
    // finish reads the buffered tail as a last line and adds the "\n" it lacked.
    run.decoder->finish();
    EXPECT_EQ(run.decoder->text(), QStringLiteral("one\ntwo\n"));
    const auto events = run.events;
    // The buffer is now empty, so a second finish must send no further events.
    run.decoder->finish();
    EXPECT_EQ(run.events, events);
}

TEST(HarnessStreamDecoderLines, ReadsARecordOnceWhenItsLineFeedArrives)
{
    // The UTF-8 line holds a two-byte é and a four-byte emoji and ends in its only line feed.
    const QByteArray line = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"héllo 🙂"}}})"
                            "\n";
    // Every way of cutting the line into three chunks, including cuts inside multi-byte characters.
    for (qsizetype first = 0; first < line.size(); first += 7) {
        // first steps by 7 and second by 5 from first, giving empty chunks (first 0, or second
        // equal to first) and cuts inside é and the emoji. Because second stays below the size,
        // the first two chunks never hold the final line feed and the third always does.
        for (qsizetype second = first; second < line.size(); second += 5) {
            RecordingDecoder run(HarnessKind::claude);
            run.decoder->append(line.first(first));
            run.decoder->append(line.sliced(first, second - first));
            // Without the line feed nothing may be decoded yet, whatever bytes have arrived.
            EXPECT_TRUE(run.events.isEmpty());
            run.decoder->append(line.sliced(second));
            // The exact text shows the bytes were joined before UTF-8 decoding; decoding each
            // chunk alone would have turned a cut character into replacement characters. The cut
            // positions go into the failure message.
            EXPECT_EQ(run.events, (QStringList{QStringLiteral("activity"), QStringLiteral("phase:Responding"),
                                               QStringLiteral("text:héllo 🙂")}))
                << first << " " << second;
        }
    }
}

TEST(HarnessStreamDecoderLines, ConsumeReadsOneLineAndLeavesTheTailAlone)
{
    // consume decodes one given line directly and leaves the byte buffer alone.
    RecordingDecoder run(HarnessKind::openCode);
    // An unfinished record waits in the buffer with no line feed.
    run.decoder->append(R"({"type":"text","text":"tail)");
    // The delta is read at once, and ü arrives intact because the line is already a QString, not
    // bytes.
    run.decoder->consume(QStringLiteral(R"({"type":"text_delta","part_id":"a","delta":"ü"})"));
    EXPECT_EQ(run.decoder->text(), QStringLiteral("ü"));
    // Closing the buffered record; finish then reads it as the last line.
    run.decoder->append("\"}");
    run.decoder->finish();
    // The buffered text record has no part_id, so its text sits under another key than a and joins
    // after a blank line, behind ü since its key appeared later.
    EXPECT_EQ(run.decoder->text(), QStringLiteral("ü\n\ntail"));
}

TEST(HarnessStreamDecoderLines, InvalidUtf8IsReplacedNotFatal)
{
    // A record whose text was cut inside a character still counts, with U+FFFD in its place.
    RecordingDecoder json(HarnessKind::claude);
    // \xC3 starts a two-byte character but is followed by a quote, and \xFF never occurs in UTF-8;
    // each becomes U+FFFD and both records still parse. The second is an error result, so its text
    // lands in error() and not in text().
    json.feed(QByteArray("{\"type\":\"text\",\"text\":\"a\xC3\"}\n{\"type\":\"result\",\"is_error\":true,\"result\":\"b\xFF\"}\n"));
    EXPECT_EQ(json.decoder->text(), QStringLiteral("a\uFFFD"));
    EXPECT_EQ(json.decoder->error(), QStringLiteral("b\uFFFD"));

    RecordingDecoder plain(HarnessKind::pi);
    // The line feed is split on as a byte before decoding, so the \xC3 it cuts off becomes one
    // U+FFFD on the first line, \xFF and \xFE become one each, and the tail " ok" without a line
    // feed is read on finish with a "\n" added.
    plain.feed(QByteArray("caf\xC3\n\xFF\xFE ok"));
    EXPECT_EQ(plain.decoder->text(), QStringLiteral("caf\uFFFD\n\uFFFD\uFFFD ok\n"));
}

// MARK: - Length limits

TEST(HarnessStreamDecoderLimits, CutsDetailAndOutputOnUserPerceivedCharacters)
{
    // Each case repeats one user-perceived character count times for the output and count / 8
    // times for the input path that becomes the detail.
    struct Case {
        QString unit; // one user-perceived character
        qsizetype count;
    };
    // Its eight units make a cut by code units show: 4000 of these clusters are 32000 UTF-16
    // units, so a cap counted in units would keep far fewer.
    const QString family = QStringLiteral("👨‍👩‍👧"); // one cluster of eight UTF-16 units
    // Output caps at 4000 characters and detail at 500. 4001 x cut to 4000; 4001
    // e-with-combining-acute cut to 4000 pairs, 8000 units, never a bare e; 4001 families cut to
    // 4000; 4000 x sits at the cap and stays whole; 12000 families give the only detail over its
    // cap, 12000 / 8 = 1500 cut to 500. The other details have 4001 / 8 or 4000 / 8 = 500
    // characters, exactly at the cap.
    for (const Case& c : {Case{QStringLiteral("x"), 4001}, Case{QStringLiteral("e\u0301"), 4001}, Case{family, 4001},
                          Case{QStringLiteral("x"), 4000}, Case{family, 12000}}) {
        const QString output = c.unit.repeated(c.count);
        const QString detail = c.unit.repeated(c.count / 8);
        // The result carries the long output under tool_id t, the tool the use record opens.
        QJsonObject record{{QStringLiteral("type"), QStringLiteral("tool_result")},
                           {QStringLiteral("tool_id"), QStringLiteral("t")},
                           {QStringLiteral("output"), output}};
        // A string path in the input becomes the tool's detail, as DetailIsTheFirstTextKey also
        // shows.
        QJsonObject use{{QStringLiteral("type"), QStringLiteral("tool_use")},
                        {QStringLiteral("tool_id"), QStringLiteral("t")},
                        {QStringLiteral("input"), QJsonObject{{QStringLiteral("path"), detail}}}};
        RecordingDecoder run(HarnessKind::gemini);
        // consume skips the byte buffer; the use goes first so the result updates a tool that
        // already has its detail.
        run.decoder->consume(QString::fromUtf8(QJsonDocument(use).toJson(QJsonDocument::Compact)));
        run.decoder->consume(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
        // Both records carry id t, so they describe one tool, the first in the list.
        const HarnessToolActivity& tool = run.decoder->tools().at(0);
        // The expected output repeats the unit min(count, 4000) times; unit size and count go into
        // the failure message to name the case.
        EXPECT_EQ(*tool.output, c.unit.repeated(std::min<qsizetype>(c.count, 4000))) << c.unit.size() << " " << c.count;
        // Likewise the detail repeats the unit min(count / 8, 500) times.
        EXPECT_EQ(*tool.detail, c.unit.repeated(std::min<qsizetype>(c.count / 8, 500))) << c.unit.size() << " " << c.count;
    }
}

} // namespace
