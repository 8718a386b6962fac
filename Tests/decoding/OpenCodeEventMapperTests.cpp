/*
 * Feeds server events through OpenCodeEventMapper::map and checks what it returns. map drops
 * events from other sessions, remembers message roles and part types between calls, and turns an
 * event into zero or more decoder records. The table cases map their events in order on one mapper
 * and compare only the last call's records as compact JSON. A separate test inspects the
 * remembered state. The recorded-turn tests replay fixture streams through the mapper into a
 * HarnessStreamDecoder, as the transport and runner do, and check the final text, session, error
 * and completed write tools.
 */
#include "decoding/HarnessStreamDecoder.h"
#include "decoding/OpenCodeEventMapper.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

using namespace pindrel;

namespace {

// Every table case maps under this session, so an event tagged with any other session must yield
// no records.
const QString kSession = QStringLiteral("ses_1");

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// QJsonObject keeps its keys sorted, so the compact text is canonical and two records compare
// equal regardless of key order in the literals.
QString compact(const QJsonObject& record)
{
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

struct MapperCase {
    const char* name;
    std::vector<const char*> events; // mapped in order; only the records of the last are checked
    std::vector<const char*> records;
};

class OpenCodeEventMapperTable : public testing::TestWithParam<MapperCase> {};

TEST_P(OpenCodeEventMapperTable, MapsTheLastEvent)
{
    OpenCodeEventMapper mapper;
    QList<QJsonObject> records;
    // Each call replaces records, so earlier events only build state: roles, part types and open
    // text parts.
    for (const char* event : GetParam().events)
        records = mapper.map(object(event), kSession);
    QStringList actual;
    for (const QJsonObject& record : records)
        actual << compact(record);
    QStringList expected;
    for (const char* record : GetParam().records)
        expected << compact(object(record));
    EXPECT_EQ(actual, expected);
}

// Announces m_user as a user-role message, so the mapper drops text parts and deltas that belong
// to it.
#define USER_MESSAGE R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":"m_user","role":"user"}}})"
// Builds text part p1 with text "Hi" for the given message id by literal concatenation, so the
// argument must be a string literal.
#define TEXT_PART_OF(message) R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"p1","messageID":")" message R"(","type":"text","text":"Hi"}}})"

// A sessionID in properties takes precedence, and without one the session comes from the part or
// the info. Text from a message whose role never arrived is passed on. A null error is kept.
// Reasoning gives a bare thinking record. A delta counts only for a remembered text or reasoning
// part, with field "text", a string delta and no user role. A retry first withdraws each text part
// lacking time.end, in the order seen, then reports the phase. Event types are case-sensitive.
INSTANTIATE_TEST_SUITE_P(Table, OpenCodeEventMapperTable, testing::Values(
    MapperCase{"OtherSession", {R"({"type":"session.error","properties":{"sessionID":"ses_2"}})"}, {}},
    MapperCase{"NoSession", {R"({"type":"session.compacted","properties":{}})"}, {}},
    MapperCase{"PropertiesSessionWinsOverThePart",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_2","part":{"id":"p","sessionID":"ses_1","type":"text","text":"x"}}})"}, {}},
    MapperCase{"SessionFromThePart",
               {R"({"type":"message.part.updated","properties":{"part":{"id":"p","sessionID":"ses_1","type":"text","text":"x"}}})"},
               {R"({"type":"text","part":{"id":"p","sessionID":"ses_1","type":"text","text":"x"}})"}},
    MapperCase{"SessionFromTheInfo",
               {R"({"type":"message.updated","properties":{"info":{"id":"m","sessionID":"ses_1","error":{"message":"x"}}}})"},
               {R"({"type":"error","error":{"message":"x"}})"}},
    MapperCase{"UserTextPartIsDropped", {USER_MESSAGE, TEXT_PART_OF("m_user")}, {}},
    MapperCase{"UnknownMessageIsNotAUserMessage", {TEXT_PART_OF("m_user")},
               {R"({"type":"text","part":{"id":"p1","messageID":"m_user","type":"text","text":"Hi"}})"}},
    MapperCase{"ErrorNullIsKept",
               {R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":"m","role":"assistant","error":null}}})"},
               {R"({"type":"error","error":null})"}},
    MapperCase{"MessageWithoutError",
               {R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":"m","role":"assistant"}}})"}, {}},
    MapperCase{"ReasoningPart",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"r","type":"reasoning","text":"secret"}}})"},
               {R"({"type":"thinking"})"}},
    MapperCase{"ToolPart",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"t","type":"tool","tool":"write","state":{"status":"running"}}}})"},
               {R"({"type":"tool_use","part":{"id":"t","type":"tool","tool":"write","state":{"status":"running"}}})"}},
    MapperCase{"OtherPartType",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"s","type":"step-start"}}})"}, {}},
    MapperCase{"TextDelta",
               {TEXT_PART_OF("m_a"), R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m_a","partID":"p1","field":"text","delta":" there"}})"},
               {R"({"type":"text_delta","part_id":"p1","delta":" there"})"}},
    MapperCase{"DeltaOfAUserMessage",
               {USER_MESSAGE, TEXT_PART_OF("m_user"), R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m_user","partID":"p1","field":"text","delta":"x"}})"}, {}},
    MapperCase{"DeltaOfAnUnseenPart",
               {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m","partID":"nope","field":"text","delta":"x"}})"}, {}},
    MapperCase{"DeltaOfAnotherField",
               {TEXT_PART_OF("m_a"), R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m_a","partID":"p1","field":"title","delta":"x"}})"}, {}},
    MapperCase{"DeltaWithoutText",
               {TEXT_PART_OF("m_a"), R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m_a","partID":"p1","field":"text","delta":5}})"}, {}},
    MapperCase{"ReasoningDelta",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"r","type":"reasoning"}}})",
                R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"r","field":"text","delta":"hmm"}})"},
               {R"({"type":"thinking"})"}},
    MapperCase{"DeltaOfARememberedOtherType",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"s","type":"step-start"}}})",
                R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"s","field":"text","delta":"x"}})"}, {}},
    MapperCase{"SessionErrorKeepsItsError",
               {R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError"}}})"},
               {R"({"type":"error","error":{"name":"APIError"}})"}},
    MapperCase{"SessionErrorWithoutError", {R"({"type":"session.error","properties":{"sessionID":"ses_1"}})"},
               {R"({"type":"error","error":"OpenCode failed"})"}},
    MapperCase{"Busy", {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"busy"}}})"},
               {R"({"type":"native_phase","phase":"Thinking"})"}},
    MapperCase{"Retry", {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":2}}})"},
               {R"({"type":"native_phase","phase":"Provider retrying"})"}},
    MapperCase{"RetryWithdrawsTheUnfinishedTextParts",
               {TEXT_PART_OF("m_a"),
                R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"p2","messageID":"m_a","type":"text","text":"","time":{"start":1}}}})",
                R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"m_a","partID":"p2","field":"text","delta":"cut"}})",
                R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":1}}})"},
               {R"({"type":"text_withdrawn","part_id":"p1"})", R"({"type":"text_withdrawn","part_id":"p2"})",
                R"({"type":"native_phase","phase":"Provider retrying"})"}},
    MapperCase{"RetryKeepsTheFinishedTextParts",
               {R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"p1","messageID":"m_a","type":"text","text":"","time":{"start":1}}}})",
                R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"p1","messageID":"m_a","type":"text","text":"Done.","time":{"start":1,"end":2}}}})",
                R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"retry","attempt":1}}})"},
               {R"({"type":"native_phase","phase":"Provider retrying"})"}},
    MapperCase{"Idle", {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"idle"}}})"}, {}},
    MapperCase{"StatusNotAnObject", {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":"busy"}})"}, {}},
    MapperCase{"Compacted", {R"({"type":"session.compacted","properties":{"sessionID":"ses_1"}})"},
               {R"({"type":"native_phase","phase":"Conversation compacted"})"}},
    MapperCase{"Permission", {R"({"type":"permission.asked","properties":{"sessionID":"ses_1","id":"per_1"}})"},
               {R"({"type":"native_phase","phase":"Approving tool permission"})"}},
    MapperCase{"Question", {R"({"type":"question.asked","properties":{"sessionID":"ses_1"}})"},
               {R"({"type":"native_phase","phase":"Waiting for your answer in OpenCode"})"}},
    MapperCase{"TypesAreCaseSensitive", {R"({"type":"Session.Compacted","properties":{"sessionID":"ses_1"}})"}, {}},
    MapperCase{"PropertiesNotAnObject", {R"({"type":"session.error","properties":[1]})"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Message m2 belongs to ses_2, and part p2 carries no session at all, so neither may enter the
// remembered maps.
TEST(OpenCodeEventMapper, RemembersRolesAndPartTypesOnlyOfItsSession)
{
    OpenCodeEventMapper mapper;
    mapper.map(object(R"({"type":"message.updated","properties":{"sessionID":"ses_2","info":{"id":"m2","role":"user"}}})"), kSession);
    mapper.map(object(R"({"type":"message.part.updated","properties":{"part":{"id":"p2","type":"text"}}})"), kSession);
    // roles() is keyed by message id and partTypes() by part id.
    EXPECT_TRUE(mapper.roles().isEmpty());
    EXPECT_TRUE(mapper.partTypes().isEmpty());

    mapper.map(object(R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":"m1","role":7}}})"), kSession);
    mapper.map(object(R"({"type":"message.part.updated","properties":{"sessionID":"ses_1","part":{"id":"p1"}}})"), kSession);
    mapper.map(object(R"({"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":"m3","role":"assistant"}}})"), kSession);
    // The default "absent" is returned only for a missing key. So the non-string role 7 was stored
    // as an empty string, not skipped.
    EXPECT_EQ(mapper.roles().value(QStringLiteral("m1"), QStringLiteral("absent")), QString());
    EXPECT_EQ(mapper.roles().value(QStringLiteral("m3")), QStringLiteral("assistant"));
    // A part without a type is likewise remembered, with an empty type.
    EXPECT_EQ(mapper.partTypes().value(QStringLiteral("p1"), QStringLiteral("absent")), QString());
}

// The events a real OpenCode server sent for three turns, through the mapper and the decoder as the
// transport and the runner use them.
struct RecordedTurn {
    // The file name under harness-output/opencode-serve in the test fixtures.
    const char* file;
    // The session announced to the decoder and passed to the mapper for filtering.
    const char* session;
    int number; // the turn's section in the file ("#### turn N ####"), 0: the whole file
    const char* text;
    const char* error; // nullptr: none
    // How many tools named write the decoder should end with in completed status.
    int completedWrites;
};

class OpenCodeRecordedTurn : public testing::TestWithParam<RecordedTurn> {};

TEST_P(OpenCodeRecordedTurn, DecodesLikeTheServerMeantIt)
{
    QFile file(test::fixturePath(QStringLiteral("harness-output/opencode-serve/") + QLatin1String(GetParam().file)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString section = QString::fromUtf8(file.readAll());
    if (GetParam().number > 0) {
        const QString marker = QStringLiteral("#### turn %1 ####").arg(GetParam().number);
        // Keeps the text from the end of the marker up to the next turn marker. For the last turn
        // indexOf gives -1, and left(-1) keeps the rest of the string.
        section = section.mid(section.indexOf(marker) + marker.size());
        section = section.left(section.indexOf(QStringLiteral("#### turn ")));
    }

    OpenCodeEventMapper mapper;
    HarnessStreamDecoder decoder(HarnessKind::openCode);
    const QString session = QLatin1String(GetParam().session);
    decoder.consume(QStringLiteral(R"({"type":"session","sessionID":"%1"})").arg(session));
    for (const QString& line : section.split(QLatin1Char('\n'))) {
        // Only server-sent-event data lines carry events. mid(5) drops "data:", and trimming
        // removes the space after it.
        if (!line.startsWith(QLatin1String("data:")))
            continue;
        // One event may expand into several records, and each is fed to the decoder as its own
        // compact line.
        for (const QJsonObject& record : mapper.map(QJsonDocument::fromJson(line.mid(5).trimmed().toUtf8()).object(), session))
            decoder.consume(compact(record));
    }
    EXPECT_EQ(decoder.text(), QString::fromUtf8(GetParam().text));
    EXPECT_EQ(decoder.sessionID(), session);
    EXPECT_EQ(decoder.error(), GetParam().error ? std::optional<QString>(QString::fromUtf8(GetParam().error)) : std::nullopt);
    // Thinking records carry no text, so the decoder's reasoning must stay empty.
    EXPECT_TRUE(decoder.reasoning().isEmpty()) << "reasoning text is not passed on";
    int completedWrites = 0;
    for (const HarnessToolActivity& tool : decoder.tools()) {
        if (tool.name == QStringLiteral("write") && tool.status == HarnessToolStatus::completed)
            ++completedWrites;
    }
    EXPECT_EQ(completedWrites, GetParam().completedWrites);
    // By the end of each turn every tool has finished, so none is still in use.
    EXPECT_FALSE(decoder.isUsingTool());
}

INSTANTIATE_TEST_SUITE_P(Recorded, OpenCodeRecordedTurn, testing::Values(
    RecordedTurn{"events.raw.txt", "ses_d8d1a7315ffeBrQJS6zrVm77cg", 1, "Done.", nullptr, 1},
    RecordedTurn{"events.raw.txt", "ses_d8d1a7315ffeBrQJS6zrVm77cg", 2, "Done.", nullptr, 1},
    RecordedTurn{"events.raw.txt", "ses_d8d1a7315ffeBrQJS6zrVm77cg", 3, "", "Incorrect API key provided: fake-key.", 0},
    // The provider cut the first answer off; OpenCode abandoned that part and retried: the abandoned
    // text is no part of the answer.
    RecordedTurn{"cut-retry.events.txt", "ses_d8b64591fffeolU7VvmWltXe3R", 0, "Done.", nullptr, 1}),
    [](const auto& info) {
        // Numbered sections are named TurnN. The single whole-file row, with number 0, is named
        // CutAnswerRetried.
        return info.param.number > 0 ? "Turn" + std::to_string(info.param.number) : std::string("CutAnswerRetried");
    });

} // namespace
