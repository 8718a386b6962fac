/*
 * Checks that PSPStateFile::encode writes a PSPState as compact JSON and that decode either
 * rebuilds an equal state or refuses the whole file. sampleState fills every table and uses
 * awkward text and fractional dates. sampleJson reparses its encoding with Qt's own parser, so
 * tests inspect the written bytes rather than trusting the decoder. changed then alters exactly
 * one member of that known-good JSON, so each parameterised decode case differs from a valid file
 * in a single place.
 */
#include "psp/PSPStateFile.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace pindrel;

namespace {

// Both ends of the optional members are covered: c1 leaves every optional empty, while c2 sets all
// of them. Encoding and decoding are therefore exercised for present and absent values alike.
PSPState sampleState()
{
    PSPState state;
    // The expiry has a fractional part, so a writer that rounded dates to whole seconds would fail
    // the round trip.
    state.devices.insert("d1", PSPDevice{"d1", "Lounge PSP", QString(64, 'a'), PSPDate{86400.25}});
    PSPConversation bare{"c1", "d1", "PSP Chat", "claude", std::nullopt, {}, std::nullopt, std::nullopt};
    // The texts hold a quote, a newline, a tab, a backslash and a control byte, all of which a
    // JSON writer must escape. The date is a large number with a long fraction, which survives
    // only if doubles are written at full precision.
    PSPConversation full{"c2", "usb-local", "PSP Go USB", "ollama/qwen3:4b-tool", QString("session-7"),
                         {PSPMessage{"user", "hi \"there\"\n"}, PSPMessage{"assistant", "tab\there, back\\slash, \x01 ctl"}},
                         QString("r1"), PSPDate{7.5e8 + 0.123456789}};
    state.conversations.insert(bare.id, bare);
    state.conversations.insert(full.id, full);
    PSPRun run;
    run.id = "r1";
    run.conversation = "c2";
    run.owner = "usb-local";
    run.requestID = "0123456789abcdef0123456789abcdef";
    run.prompt = QString::fromUtf8("make a page 🇫🇷 e\u0301");
    run.state = "running";
    run.cancelRequested = true;
    // The event sequence numbers 41 and 42 end at the run's lastSeq of 42.
    run.events = {PSPEvent{41, "phase", "Thinking · Claude Code"}, PSPEvent{42, "text", "a/b <c> & é"}};
    run.lastSeq = 42;
    run.output = "partial";
    run.endedAt = PSPDate{12.0};
    state.runs.insert(run.id, run);
    // A creations key contains a colon and maps to a conversation id, so keys are arbitrary text,
    // not identifiers.
    state.creations.insert("d1:abcdefghijklmnop", "c1");
    return state;
}

QJsonObject sampleJson()
{
    return QJsonDocument::fromJson(PSPStateFile::encode(sampleState())).object();
}

// Changes one member found by a path of names below the top-level object.
QJsonObject changed(QJsonObject root, const QStringList& path, const std::optional<QJsonValue>& value)
{
    // The lambda recurses because QJsonValue and QJsonObject hold values: each level is copied,
    // edited and written back into its parent. Editing a nested object in place would never reach
    // root. An array step reads the path piece as an index, such as "0" under messages. A missing
    // name yields a Null value whose toObject is empty, which is how a new member like "version"
    // gets added.
    std::function<QJsonValue(QJsonValue, qsizetype)> edit = [&](QJsonValue node, qsizetype depth) -> QJsonValue {
        const QString& name = path[depth];
        if (node.isArray()) {
            QJsonArray array = node.toArray();
            const int index = name.toInt();
            array[index] = edit(array[index], depth + 1);
            return array;
        }
        QJsonObject object = node.toObject();
        // Only the last name in the path receives the value, or is removed when value is nullopt.
        // Every earlier name is a step down.
        if (depth + 1 == path.size()) {
            if (value)
                object[name] = *value;
            else
                object.remove(name);
        } else {
            object[name] = edit(object[name], depth + 1);
        }
        return object;
    };
    return edit(root, 0).toObject();
}

} // namespace

TEST(PSPStateFile, NewStateIsFourEmptyTables)
{
    // Even an empty PSPState writes all four tables as empty objects. keys() lists them in sorted
    // order, so the expected list is alphabetical.
    const QByteArray json = PSPStateFile::encode(PSPState{});
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(object.keys(), (QStringList{"conversations", "creations", "devices", "runs"}));
    for (const QString& key : object.keys())
        EXPECT_EQ(object[key], QJsonObject()) << key.toStdString();
    // The output is compact: strings carry newlines as escapes, so a raw newline byte could only
    // come from indentation.
    EXPECT_FALSE(json.contains('\n')) << "compact";
}

TEST(PSPStateFile, EveryRecordReadsBackAsWritten)
{
    const PSPState state = sampleState();
    const auto decoded = PSPStateFile::decode(PSPStateFile::encode(state));
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // from a result that holds no value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().toStdString();
    EXPECT_EQ(*decoded, state);
}

TEST(PSPStateFile, AnIndependentParserReadsTheExactMembers)
{
    const QJsonObject root = sampleJson();
    const QJsonObject bare = root["conversations"]["c1"].toObject();
    // Because keys() is sorted, this list shows that nativeID, activeRun and updatedAt are missing
    // entirely from c1.
    EXPECT_EQ(bare.keys(), (QStringList{"id", "label", "messages", "owner", "route"})) << "absent optionals are left out, never null";
    const QJsonObject full = root["conversations"]["c2"].toObject();
    EXPECT_EQ(full["nativeID"], "session-7");
    EXPECT_EQ(full["activeRun"], "r1");
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so this checks full precision without
    // demanding bit-exact text.
    EXPECT_DOUBLE_EQ(full["updatedAt"].toDouble(), 7.5e8 + 0.123456789);
    // The message reads back unchanged through an independent parser, which shows that the escapes
    // encode writes for the tab, backslash and control byte are valid JSON.
    EXPECT_EQ(full["messages"][1]["text"], QString("tab\there, back\\slash, \x01 ctl"));
    const QJsonObject run = root["runs"]["r1"].toObject();
    EXPECT_EQ(run["requestID"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(run["prompt"], QString::fromUtf8("make a page 🇫🇷 e\u0301"));
    EXPECT_EQ(run["cancelRequested"], true);
    EXPECT_EQ(run["lastSeq"], 42);
    EXPECT_EQ(run["events"][0]["seq"], 41);
    EXPECT_EQ(run["events"][1]["text"], "a/b <c> & é");
    EXPECT_DOUBLE_EQ(root["devices"]["d1"]["expiresAt"].toDouble(), 86400.25);
    // The colon inside the creation key is written verbatim, not split or escaped.
    EXPECT_EQ(root["creations"]["d1:abcdefghijklmnop"], "c1");
}

TEST(PSPStateFile, TextThatUTF8CannotHoldIsWrittenAsAReplacementCharacter)
{
    PSPState state;
    // A lone high surrogate has no UTF-8 form. The expectation is that only that unit becomes
    // U+FFFD, so a label of that unit plus "x" reads back as U+FFFD followed by "x".
    PSPConversation conversation{"c", "o", QString(QChar(0xD800)) + "x", "pi", {}, {}, {}, {}};
    state.conversations.insert("c", conversation);
    const QJsonObject root = QJsonDocument::fromJson(PSPStateFile::encode(state)).object();
    EXPECT_EQ(root["conversations"]["c"]["label"], QString(QChar(0xFFFD)) + "x");
}

TEST(PSPStateFile, DatesAreSecondsSince2001)
{
    // One day after the reference instant is 86400 seconds. The reverse direction maps 86400.5
    // back to that day plus 500 milliseconds, so fromTimePoint and timePoint are checked against
    // each other.
    const PSPDate oneDayLater = PSPDate::fromTimePoint(std::chrono::sys_days{std::chrono::year{2001} / 1 / 2});
    EXPECT_DOUBLE_EQ(oneDayLater.seconds, 86400.0);
    const auto back = PSPDate{86400.5}.timePoint();
    EXPECT_EQ(back, std::chrono::sys_days{std::chrono::year{2001} / 1 / 2} + std::chrono::milliseconds(500));
}

// One decode case. path walks from the top-level object to a single member, value is put there,
// and decodes says whether PSPStateFile::decode must succeed. name becomes the gtest parameter
// name.
struct DecodeCase {
    const char* name;
    QStringList path;
    std::optional<QJsonValue> value; // nullopt: the member is removed
    bool decodes;
};

class PSPStateFileDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(PSPStateFileDecoding, ReadsOrRefusesTheWholeFile)
{
    const DecodeCase& c = GetParam();
    // QJsonDocument::toJson writes indented output by default, so these cases also require decode
    // to accept whitespace that encode never writes.
    const QJsonObject root = changed(sampleJson(), c.path, c.value);
    const auto decoded = PSPStateFile::decode(QJsonDocument(root).toJson());
    EXPECT_EQ(decoded.has_value(), c.decodes) << (decoded ? std::string("decoded") : decoded.error().toStdString());
}

// A shared JSON null lets the case table distinguish a member set to null from a member removed
// with nullopt.
const QJsonValue null = QJsonValue::Null;

INSTANTIATE_TEST_SUITE_P(Members, PSPStateFileDecoding, testing::Values(
    // Every required member, missing.
    DecodeCase{"NoDevices", {"devices"}, std::nullopt, false},
    DecodeCase{"NoConversations", {"conversations"}, std::nullopt, false},
    DecodeCase{"NoRuns", {"runs"}, std::nullopt, false},
    DecodeCase{"NoCreations", {"creations"}, std::nullopt, false},
    DecodeCase{"DeviceId", {"devices", "d1", "id"}, std::nullopt, false},
    DecodeCase{"DeviceName", {"devices", "d1", "name"}, std::nullopt, false},
    DecodeCase{"DeviceTokenHash", {"devices", "d1", "tokenHash"}, std::nullopt, false},
    DecodeCase{"DeviceExpiresAt", {"devices", "d1", "expiresAt"}, std::nullopt, false},
    DecodeCase{"ConversationId", {"conversations", "c2", "id"}, std::nullopt, false},
    DecodeCase{"ConversationOwner", {"conversations", "c2", "owner"}, std::nullopt, false},
    DecodeCase{"ConversationLabel", {"conversations", "c2", "label"}, std::nullopt, false},
    DecodeCase{"ConversationRoute", {"conversations", "c2", "route"}, std::nullopt, false},
    DecodeCase{"ConversationMessages", {"conversations", "c2", "messages"}, std::nullopt, false},
    DecodeCase{"MessageRole", {"conversations", "c2", "messages", "0", "role"}, std::nullopt, false},
    DecodeCase{"MessageText", {"conversations", "c2", "messages", "1", "text"}, std::nullopt, false},
    DecodeCase{"RunId", {"runs", "r1", "id"}, std::nullopt, false},
    DecodeCase{"RunConversation", {"runs", "r1", "conversation"}, std::nullopt, false},
    DecodeCase{"RunOwner", {"runs", "r1", "owner"}, std::nullopt, false},
    DecodeCase{"RunRequestID", {"runs", "r1", "requestID"}, std::nullopt, false},
    DecodeCase{"RunPrompt", {"runs", "r1", "prompt"}, std::nullopt, false},
    DecodeCase{"RunState", {"runs", "r1", "state"}, std::nullopt, false},
    DecodeCase{"RunCancelRequested", {"runs", "r1", "cancelRequested"}, std::nullopt, false},
    DecodeCase{"RunEvents", {"runs", "r1", "events"}, std::nullopt, false},
    DecodeCase{"RunLastSeq", {"runs", "r1", "lastSeq"}, std::nullopt, false},
    DecodeCase{"RunOutput", {"runs", "r1", "output"}, std::nullopt, false},
    DecodeCase{"EventSeq", {"runs", "r1", "events", "0", "seq"}, std::nullopt, false},
    DecodeCase{"EventKind", {"runs", "r1", "events", "0", "kind"}, std::nullopt, false},
    DecodeCase{"EventText", {"runs", "r1", "events", "1", "text"}, std::nullopt, false},
    // Required members that are null, or of the wrong type.
    DecodeCase{"EventsNull", {"runs", "r1", "events"}, null, false},
    DecodeCase{"CreationsNull", {"creations"}, null, false},
    DecodeCase{"SeqAsString", {"runs", "r1", "events", "0", "seq"}, QJsonValue("41"), false},
    DecodeCase{"SeqWithFraction", {"runs", "r1", "events", "0", "seq"}, QJsonValue(41.5), false},
    DecodeCase{"LastSeqWithFraction", {"runs", "r1", "lastSeq"}, QJsonValue(42.25), false},
    DecodeCase{"CancelRequestedAsNumber", {"runs", "r1", "cancelRequested"}, QJsonValue(1), false},
    DecodeCase{"ExpiresAtAsString", {"devices", "d1", "expiresAt"}, QJsonValue("86400"), false},
    DecodeCase{"NativeIDAsNumber", {"conversations", "c2", "nativeID"}, QJsonValue(7), false},
    DecodeCase{"MessagesAsObject", {"conversations", "c2", "messages"}, QJsonObject(), false},
    DecodeCase{"CreationAsNumber", {"creations", "d1:abcdefghijklmnop"}, QJsonValue(3), false},
    DecodeCase{"RunAsString", {"runs", "r1"}, QJsonValue("r1"), false},
    // Optional members: missing or null is absent; extra members are ignored.
    DecodeCase{"UpdatedAtNull", {"conversations", "c2", "updatedAt"}, null, true},
    DecodeCase{"NativeIDMissing", {"conversations", "c2", "nativeID"}, std::nullopt, true},
    DecodeCase{"ActiveRunNull", {"conversations", "c2", "activeRun"}, null, true},
    DecodeCase{"EndedAtMissing", {"runs", "r1", "endedAt"}, std::nullopt, true},
    DecodeCase{"SeqWrittenAsWholeFloat", {"runs", "r1", "events", "0", "seq"}, QJsonValue(41.0), true},
    DecodeCase{"ExtraTopLevelMember", {"version"}, QJsonValue(2), true},
    DecodeCase{"ExtraRunMember", {"runs", "r1", "colour"}, QJsonValue("blue"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PSPStateFile, OptionalMembersThatAreNullReadAsAbsent)
{
    // Two optionals are nulled one after the other. The checks below show that both read as absent
    // while the untouched activeRun still reads "r1", so nulling one member does not clear its
    // neighbours.
    QJsonObject root = changed(sampleJson(), {"conversations", "c2", "updatedAt"}, QJsonValue::Null);
    root = changed(root, {"conversations", "c2", "nativeID"}, QJsonValue::Null);
    const auto decoded = PSPStateFile::decode(QJsonDocument(root).toJson());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->conversations["c2"].updatedAt.has_value());
    EXPECT_FALSE(decoded->conversations["c2"].nativeID.has_value());
    EXPECT_EQ(decoded->conversations["c2"].activeRun, QString("r1"));
}

TEST(PSPStateFile, AWholeNumberDateIsTheSameInstantAsItsFractionalForm)
{
    // The same instant arrives two ways: as the integer 86400 edited into the sample, and as
    // 86400.0 in a minimal hand-written file. That file also shows the smallest set of members a
    // device needs.
    const auto whole = PSPStateFile::decode(QJsonDocument(changed(sampleJson(), {"devices", "d1", "expiresAt"}, QJsonValue(86400))).toJson());
    const auto fractional = PSPStateFile::decode(R"({"devices":{"d1":{"id":"d1","name":"n","tokenHash":"h","expiresAt":86400.0}},
        "conversations":{},"runs":{},"creations":{}})");
    ASSERT_TRUE(whole && fractional);
    EXPECT_EQ(whole->devices["d1"].expiresAt, fractional->devices["d1"].expiresAt);
}

TEST(PSPStateFile, TextThatIsNotAnObjectIsRefused)
{
    // The inputs are empty text, non-JSON, a top-level array, a top-level number, a truncated
    // object and null. Each is refused rather than read as an empty state.
    for (const char* text : {"", "not json", "[]", "42", "{\"devices\":{}", "null"})
        EXPECT_FALSE(PSPStateFile::decode(text).has_value()) << text;
}
