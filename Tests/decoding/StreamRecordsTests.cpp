// The records read straight from their text (StreamRecordReader) must come out exactly as the general
// readers read them: the same events in the same order and the same turn, on the common shapes and
// on the edges where JSON readers part ways.
#include "DecoderTestSupport.h"

#include "decoding/DecodedTurn.h"
#include "decoding/StreamRecords.h"

#include <gtest/gtest.h>

using namespace pindrel;
using namespace pindrel::test;
using namespace Qt::StringLiterals;

namespace {

// Holds everything a decode leaves behind, so two decodes can be compared as a whole with the
// defaulted equality. Events and tools are kept as the text that describe gives for them.
struct Outcome {
    QStringList events;
    QString text;
    QString reasoning;
    std::optional<QString> session;
    std::optional<QString> error;
    QString phase;
    QStringList tools;

    bool operator==(const Outcome&) const = default;
};

// Decodes output by handing the decoder chunks of chunk bytes, the last one shorter when the size
// is not a multiple: 20 bytes with chunk 7 go in as 7, 7 and 6. A chunk equal to the output's size
// makes one append. readStreamRecords chooses whether the decoder may use the direct record
// reader.
Outcome decode(HarnessKind harness, const QByteArray& output, bool readStreamRecords, qsizetype chunk)
{
    Outcome outcome;
    HarnessStreamDecoder decoder(harness, [&](const HarnessEvent& event) { outcome.events << describe(event); }, readStreamRecords);
    for (qsizetype at = 0; at < output.size(); at += chunk)
        decoder.append(QByteArrayView(output).sliced(at, std::min(chunk, output.size() - at)));
    // finish runs before the accessors are read, so anything still buffered, such as a last line
    // without a newline, has been decoded.
    decoder.finish();
    outcome.text = decoder.text();
    outcome.reasoning = decoder.reasoning();
    outcome.session = decoder.sessionID();
    outcome.error = decoder.error();
    outcome.phase = decoder.phase();
    for (const HarnessToolActivity& tool : decoder.tools())
        outcome.tools << describe(tool);
    return outcome;
}

// Pairs a harness output with a name, which is passed to SCOPED_TRACE so a failure says which
// output it was.
struct Case {
    const char* name;
    HarnessKind harness;
    QByteArray output;
};

// Opens a Claude stream with an init record for session s-1, a message start and the start of text
// block 0. Each line ends in a newline, so deltas can be appended right after it.
const QByteArray claudeStart = R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Bash"]}
{"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}},"session_id":"s-1"}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"s-1"}
)";

// Builds one text_delta record for block 0 with text spliced in as is, so callers write JSON
// escapes exactly as they should appear in the line. extra goes in before the record's closing
// brace, letting a case add more fields, valid or not, and the record ends with a newline.
QByteArray claudeDelta(const QByteArray& text, const QByteArray& extra = {})
{
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text
         + R"("}},"session_id":"s-1","parent_tool_use_id":null)" + extra + "}\n";
}

QList<Case> cases()
{
    QList<Case> list;
    // The common shapes.
    list.append({"claude stream with closing records", HarnessKind::claude,
                 claudeStart + claudeDelta("Hello") + claudeDelta(", world")
                     + R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}},"session_id":"s-1"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}},"session_id":"s-1"}
{"type":"stream_event","event":{"type":"content_block_stop","index":0},"session_id":"s-1"}
{"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello, world"}]},"session_id":"s-1"}
{"type":"result","subtype":"success","is_error":false,"result":"Hello, world","session_id":"s-1","permission_denials":[],"usage":{"input_tokens":3,"cost":0.0125}}
)"});
    // The closing message and the result carry other text and a different session than the stream,
    // plus a non-text block, so both readers must agree on which one wins.
    list.append({"claude closing records that differ from the stream", HarnessKind::claude,
                 claudeStart + claudeDelta("Hello")
                     + R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Hello"},{"type":"image"},{"type":"text","text":" again"}]},"session_id":"s-2"}
{"type":"result","is_error":false,"result":"Something else \u00e9","session_id":"s-2"}
)"});
    // Two result records in a row: the first succeeds with a permission denial, the second reports
    // is_error.
    list.append({"claude result after a failure, and a failed result", HarnessKind::claude,
                 claudeStart + claudeDelta("Hi")
                     + R"({"type":"result","is_error":false,"result":"Hi","permission_denials":[{"tool_name":"Write"}],"session_id":"s-1"}
{"type":"result","is_error":true,"result":"Rate limited","session_id":"s-1"}
)"});
    list.append({"claude thinking and tool blocks in the closing message", HarnessKind::claude,
                 claudeStart + claudeDelta("A")
                     + R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"A"},{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"ls"}}]},"session_id":"s-1"}
)"});
    // A content list holding a bare number, followed by content given as a string instead of a
    // list.
    list.append({"claude content that is no block list", HarnessKind::claude,
                 claudeStart + claudeDelta("A")
                     + R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"B"},3]},"session_id":"s-1"}
{"type":"assistant","message":{"id":"msg_3","content":"plain"},"session_id":"s-1"}
)"});
    // Covers a delta without part_id, a delta carrying both delta and text, a second completed
    // item, an update after completion and a reasoning item.
    list.append({"codex deltas and completed messages", HarnessKind::codex,
                 R"({"type":"thread.started","thread_id":"t-1"}
{"type":"turn.started"}
{"type":"item.started","item":{"id":"item_1","type":"agent_message","text":""}}
{"type":"text_delta","part_id":"item_1","delta":"Hel"}
{"type":"text_delta","part_id":"item_1","delta":"lo","text":"lo!"}
{"type":"text_delta","delta":"no key"}
{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hello!"}}
{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Second"}}
{"type":"item.updated","item":{"id":"item_1","type":"agent_message","text":"Hello! [edited]"}}
{"type":"item.completed","item":{"id":"item_3","type":"reasoning","text":"why"}}
{"type":"turn.completed","usage":{"input_tokens":200,"output_tokens":40}}
)"});
    // The last update stops with an error and carries no content list.
    list.append({"pi message updates", HarnessKind::pi,
                 R"({"type":"message_start","message":{"role":"assistant","id":"m1"}}
{"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"think"},"message":{"role":"assistant","content":[{"type":"thinking","thinking":"think"}],"stopReason":"stop","usage":{"cost":{"total":0.00042}}}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Answer"},"message":{"role":"assistant","content":[{"type":"text","text":"Answer"}],"stopReason":"stop"}}
{"type":"message_update","assistantMessageEvent":{"type":"toolcall_start"},"message":{"role":"assistant","content":[]}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":" cut"},"message":{"role":"assistant","stopReason":"error","errorMessage":"boom"}}
)"});
    // Texts: escapes, surrogates written as escapes (also alone), characters of every UTF-8 length.
    list.append({"escapes and characters", HarnessKind::claude,
                 claudeStart + claudeDelta(R"(line\nnext \"quoted\" back\\slash \/ \b\f\r\t tab)")
                     + claudeDelta(R"(\u00e9\u20AC \ud83d\ude00 lone \ud800 low \udc00 end)")
                     + claudeDelta("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\u0000 nul")});
    // Lines the JSON readers part ways on, or that are no records at all.
    list.append({"edges", HarnessKind::claude,
                 claudeStart + claudeDelta("cut \xe2\x82") + claudeDelta("tab\there") + claudeDelta("bad \\q escape")
                     + claudeDelta("short \\u12") + claudeDelta("trailing") + "}\n" + claudeDelta("garbage").chopped(1) + " x\n"
                     + R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"one","text":"two"}},"session_id":"s-1"}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","t\u0065xt":"escaped key"}},"session_id":"s-1"}
{"type":"stream\u005fevent","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"escaped type"}}}
{"type":"Stream_Event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"upper type"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text\u005fdelta","text":"escaped delta type"}}}
{"type":"stream_event","type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"twice"}}}
)" + claudeDelta("numbers", R"(,"n":[01,1e400,1.5,-0,1e-400,123456789012345678901,1.,-,0.1e5])")
                     + claudeDelta("plain numbers", R"(,"n":[0,-12,1.5e10,3E-2])") + claudeDelta("literals", R"(,"a":tru,"b":nul)")
                     + claudeDelta("colon after a string", R"(,"u":"x":1)") + claudeDelta("colon after a number", R"(,"n":1:2)")
                     + claudeDelta("colon after a literal", R"(,"b":true:2,"c":null)") + claudeDelta("missing comma", R"(,"u":"x" "v":1)")
                     + claudeDelta("deep", ",\"d\":" + QByteArray(200, '[') + QByteArray(200, ']'))
                     + claudeDelta("deeper", ",\"d\":" + QByteArray(1100, '[') + QByteArray(1100, ']'))
                     + R"({"type":"stream_event","abandoned_blocks":{"api_message_id":"msg_1","from_block_index":0},"event":{"type":"ping"}}
{"type":"stream_event","error":"overloaded","event":{"type":"ping"}}
{"type":"stream_event","event":"not an object","text":"flat"}
[1,2]
"just a string"
{}
   {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":" spaced"}}}   
)"});
    return list;
}

// Each case is decoded once by the general readers in a single append. It is then decoded with
// direct record reading whole, in chunks of 7 bytes and in chunks of 100, so records split at
// arbitrary points must still come out the same.
TEST(StreamRecords, ReadLikeTheGeneralReaders)
{
    for (const Case& entry : cases()) {
        SCOPED_TRACE(entry.name);
        const Outcome general = decode(entry.harness, entry.output, false, entry.output.size());
        for (qsizetype chunk : {entry.output.size(), qsizetype(7), qsizetype(100)}) {
            SCOPED_TRACE(chunk);
            const Outcome direct = decode(entry.harness, entry.output, true, chunk);
            // The events are compared on their own first, so a mismatch shows the event lists
            // apart from the rest of the Outcome.
            EXPECT_EQ(direct.events, general.events);
            EXPECT_EQ(direct, general);
        }
    }
}

// The common shapes are read directly (the comparison above would pass without), the edges are not.
TEST(StreamRecords, TakesTheCommonShapesAndLeavesTheEdges)
{
    // taken says whether StreamRecordReader::read should accept the line itself (true) or leave it
    // to the general readers (false).
    struct Line {
        HarnessKind harness;
        QByteArray json;
        bool taken;
    };
    // The first six lines are the frequent shapes of each harness. The rest each carry one edge: a
    // raw tab, a cut UTF-8 sequence, a repeated key, text after the object, an out-of-range
    // number, a colon after a value, an init record, an ollama line, and a pi update that stops
    // with an error and names no role.
    const QList<Line> lines = {
        {HarnessKind::claude, claudeDelta("Hello").chopped(1), true},
        {HarnessKind::claude, R"({"type":"result","is_error":false,"result":"x","session_id":"s"})", true},
        {HarnessKind::claude, R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"x"}]}})", true},
        {HarnessKind::codex, R"({"type":"text_delta","part_id":"item_1","delta":"x"})", true},
        {HarnessKind::codex, R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"x"}})", true},
        {HarnessKind::pi, R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"},"message":{"role":"assistant","stopReason":"stop"}})", true},
        {HarnessKind::claude, claudeDelta("a\tb").chopped(1), false},
        {HarnessKind::claude, claudeDelta("\xe2\x82").chopped(1), false},
        {HarnessKind::claude, R"({"type":"result","result":"x","result":"y"})", false},
        {HarnessKind::claude, R"({"type":"result","result":"x"} )" "}", false},
        {HarnessKind::claude, R"({"type":"result","result":"x","n":1e400})", false},
        {HarnessKind::claude, R"({"type":"result","timestamp":"x":114,"result":"x"})", false},
        {HarnessKind::claude, R"({"type":"system","subtype":"init"})", false},
        {HarnessKind::ollama, R"({"type":"text_delta","delta":"x"})", false},
        {HarnessKind::pi, R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"},"message":{"stopReason":"error"}})", false},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.json.toStdString());
        // Each line gets a fresh turn and reader, so nothing carries over from the line before.
        DecodedTurn turn(line.harness, {});
        StreamRecordReader reader;
        // read is given the buffer's capacity along with its size, and the reserve makes that
        // capacity exceed the size by at least StreamRecordReader::padding + 1 bytes.
        QByteArray padded = line.json;
        padded.reserve(padded.size() + StreamRecordReader::padding + 1);
        EXPECT_EQ(reader.read(turn, padded.constData(), padded.size(), padded.capacity()), line.taken);
    }
}

// A closing record that repeats a long answer is compared with it, not copied into it again: the
// answer keeps the storage it streamed into and no text event follows.
TEST(StreamRecords, ClosingRecordsLeaveAnUnchangedAnswerInPlace)
{
    QByteArray answer;
    for (int i = 0; answer.size() < 300'000; ++i)
        answer += "word " + QByteArray::number(i) + " \\u00e9\\n";
    QList<SharedText> texts;
    // Only text events are kept, as their SharedText.
    HarnessStreamDecoder decoder(HarnessKind::claude, [&](const HarnessEvent& event) {
        if (event.kind() == HarnessEvent::Kind::text)
            texts.append(event.sharedText());
    });
    // The same escaped answer appears three times: as one stream delta, in the closing assistant
    // message and in the result.
    decoder.append(claudeStart + claudeDelta(answer)
                   + R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":")" + answer + R"("}]}}
{"type":"result","is_error":false,"result":")" + answer + "\"}\n");
    decoder.finish();
    // A single text event means the closing records, which match the streamed answer, emitted
    // nothing more.
    ASSERT_EQ(texts.size(), 1);
    // The expected text undoes the two escapes the answer was built with.
    const QString expected = QString::fromLatin1(answer).replace(u"\\u00e9"_s, u"\u00e9"_s).replace(u"\\n"_s, u"\n"_s);
    EXPECT_EQ(texts.constFirst().view(), expected);
    EXPECT_EQ(decoder.text(), expected);
}

} // namespace
