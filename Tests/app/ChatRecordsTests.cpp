// The chat records and their stored JSON form: sections, messages, chats, ids and dates.
#include "app/ChatSession.h"
#include "app/PindrelSection.h"
#include "app/UuidText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <random>

using namespace pindrel;

namespace {

// Parse failures are recorded with EXPECT, and the test goes on with document.object(), which is
// empty for a failed or non-object parse.
QJsonObject parseObject(const char* json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// Sorting lets the key set be compared with an alphabetical literal whatever order keys() gives.
QStringList sortedKeys(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// The ids are written in lower case here, so the tests also check that output is upper case and
// that lower-case input is accepted.
const QUuid messageID = QUuid::fromString(QStringLiteral("0e8b2c9a-54f1-4c3e-9d1a-7b6f5e4d3c2b"));
const QUuid chatID = QUuid::fromString(QStringLiteral("a1b2c3d4-e5f6-4789-8abc-def012345678"));

// Every optional field is set. The text mixes JSON and HTML special characters, a newline, an
// accented letter and an emoji outside the BMP. createdAt and elapsedSeconds carry more digits
// than a double holds, so a round trip must keep the stored double exactly. The second activity
// leaves its last three fields empty.
ChatMessage fullMessage()
{
    ChatMessage message;
    message.id = messageID;
    message.role = ChatMessage::Role::assistant;
    message.text = QStringLiteral("Done. a < b & \"c\"\nnext line \u00e9\U0001F600");
    message.createdAt = Timestamp{767225410.123456789};
    HarnessToolActivity tool{QStringLiteral("call-1"), QStringLiteral("write"), HarnessToolStatus::completed,
                             QStringLiteral("index.html"), QStringLiteral("ok"), QStringLiteral("{\"path\":\"index.html\"}")};
    HarnessToolActivity bare{QStringLiteral("call-2"), QStringLiteral("Tool"), HarnessToolStatus::running, {}, {}, {}};
    message.activities = QList<HarnessToolActivity>{tool, bare};
    message.elapsedSeconds = 12.345678901234567;
    message.appIDs = QStringList{QStringLiteral("snake"), QStringLiteral("tetris")};
    message.reasoning = QStringLiteral("Thinking about it");
    message.appIssue = QStringLiteral("App snake was edited separately. Its files were kept.");
    return message;
}

// isPreviewExpanded is false rather than unset, so a present false must be written and read back.
ChatSession fullChat()
{
    ChatSession chat;
    chat.id = chatID;
    chat.title = QStringLiteral("Snake & ladders");
    chat.messages = {fullMessage()};
    chat.createdAt = Timestamp{767225400.5};
    chat.harnessID = QStringLiteral("codex");
    chat.modelID = QStringLiteral("gpt-5");
    chat.nativeSessionID = QStringLiteral("01a272e5-9ac2-7cf2-b28f-3fa7d682126e");
    chat.appID = QStringLiteral("snake");
    chat.isPreviewExpanded = false;
    return chat;
}

} // namespace

// The raw value and the title differ only for machines, whose raw value is "Machines" and whose
// title is "Devices".
TEST(PindrelSection, RawValuesTitlesAndStrictParsing)
{
    const struct {
        PindrelSection section;
        const char* raw;
        const char* title;
    } rows[] = {
        {PindrelSection::chats, "Chats", "Chats"},       {PindrelSection::apps, "Apps", "Apps"},
        {PindrelSection::assets, "Assets", "Assets"},    {PindrelSection::tasks, "Tasks", "Tasks"},
        {PindrelSection::machines, "Machines", "Devices"}, {PindrelSection::settings, "Settings", "Settings"},
    };
    // The table has one row per section, in PindrelSections::all order, which is the sidebar
    // order.
    ASSERT_EQ(std::size(rows), PindrelSections::all.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(PindrelSections::all[i], rows[i].section) << "sidebar order";
        EXPECT_EQ(PindrelSections::rawValue(rows[i].section), QLatin1String(rows[i].raw));
        EXPECT_EQ(PindrelSections::title(rows[i].section), QLatin1String(rows[i].title));
        EXPECT_EQ(PindrelSections::fromRaw(QLatin1String(rows[i].raw)), rows[i].section);
    }
    // fromRaw matches only the exact raw spelling: the title, other cases, the empty string and a
    // leading space all give nullopt.
    for (const char* refused : {"Devices", "chats", "MACHINES", "", " Chats"})
        EXPECT_EQ(PindrelSections::fromRaw(QLatin1String(refused)), std::nullopt) << refused;
}

// uuidText writes upper case. parseUuidText accepts any letter case but only the hyphenated
// 8-4-4-4-12 form of hex digits.
TEST(UuidText, WritesUpperCaseAndReadsOnlyTheStrictForm)
{
    EXPECT_EQ(uuidText(chatID), QStringLiteral("A1B2C3D4-E5F6-4789-8ABC-DEF012345678"));
    EXPECT_EQ(parseUuidText(u"a1b2c3d4-e5f6-4789-8abc-def012345678"), chatID);
    EXPECT_EQ(parseUuidText(u"A1B2C3D4-E5F6-4789-8ABC-DEF012345678"), chatID);
    EXPECT_EQ(parseUuidText(u"A1b2C3d4-E5f6-4789-8aBc-DEF012345678"), chatID);
    // The all-zero text parses to the null QUuid rather than failing.
    EXPECT_EQ(parseUuidText(u"00000000-0000-0000-0000-000000000000"), QUuid());
    // Refused, in order: braces, no hyphens, one digit short, one digit long, an underscore, a
    // non-hex "g", a misplaced hyphen, a leading space, and the empty string.
    for (const char16_t* refused : {u"{a1b2c3d4-e5f6-4789-8abc-def012345678}", u"a1b2c3d4e5f647898abcdef012345678",
                                    u"a1b2c3d4-e5f6-4789-8abc-def01234567", u"a1b2c3d4-e5f6-4789-8abc-def0123456789",
                                    u"a1b2c3d4-e5f6-4789-8abc_def012345678", u"a1b2c3d4-e5f6-4789-8abc-def01234567g",
                                    u"a1b2c3d-4e5f6-4789-8abc-def012345678", u" a1b2c3d4-e5f6-4789-8abc-def01234567",
                                    u""})
        EXPECT_EQ(parseUuidText(refused), std::nullopt) << QString::fromUtf16(refused).toStdString();
}

// The seeded generator makes the 200 random values the same on every run. Fixed values add zero,
// tiny, negative and large dates.
TEST(Timestamp, StoredNumbersSurviveEveryRoundTripBitForBit)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> seconds(-1.0e9, 2.0e9);
    QList<double> values{0.0, 767225410.123456789, 1e-9, -0.5, 978307200.0, 4102444800.987654321};
    for (int i = 0; i < 200; ++i)
        values << seconds(random);
    for (double value : values) {
        ChatMessage message;
        message.id = messageID;
        message.createdAt = Timestamp{value};
        message.elapsedSeconds = value / 7;
        const QByteArray json = QJsonDocument(message.toJson()).toJson(QJsonDocument::Compact);
        const auto back = ChatMessage::fromJson(QJsonDocument::fromJson(json).object());
        ASSERT_TRUE(back.has_value()) << json.constData();
        // memcmp compares the stored bits, which is stricter than ==; it would also catch -0.0
        // against 0.0.
        EXPECT_EQ(std::memcmp(&back->createdAt.secondsSinceReferenceDate, &value, sizeof value), 0)
            << json.constData();
        EXPECT_EQ(back->elapsedSeconds, value / 7);
    }
}

TEST(Timestamp, ConvertsFromTheSystemClockAndNeverGivesNegativeElapsedTime)
{
    using namespace std::chrono;
    // 978307200 seconds after the system clock's epoch is the reference date, so it converts to 0
    // and 1.5 s later converts to 1.5.
    const system_clock::time_point reference{seconds(978307200)};
    EXPECT_EQ(Timestamp::fromSystemTime(reference).secondsSinceReferenceDate, 0.0);
    EXPECT_DOUBLE_EQ(Timestamp::fromSystemTime(reference + milliseconds(1500)).secondsSinceReferenceDate, 1.5);
    EXPECT_EQ(Timestamp::fromSystemTime(reference + hours(24)).toSystemTime(), reference + hours(24));
    // Timestamp zero is 2001-01-01 00:00 UTC.
    EXPECT_EQ(Timestamp{0}.toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));

    const Timestamp earlier{1000.25};
    EXPECT_DOUBLE_EQ(Timestamp{1003.75}.secondsSince(earlier), 3.5);
    // secondsSince clamps at zero: 999.0 against 1000.25 gives 0, not -1.25.
    EXPECT_EQ(Timestamp{999.0}.secondsSince(earlier), 0.0) << "a clock set back gives 0, not a negative time";
}

// An instant read from the clock, handed back to the clock and read again is the same instant: an
// expiry set as "now" is then neither before nor after now.
TEST(Timestamp, AnInstantSurvivesTheTripThroughTheSystemClock)
{
    using namespace std::chrono;
    // The instants run from 1e17 to 5e18 ns after the epoch. Each goes clock, stamp, clock, stamp,
    // and both stamps must be equal.
    std::mt19937_64 random(11);
    // From 1973 to 2128, to the nanosecond.
    std::uniform_int_distribution<int64_t> nanosecondsSinceEpoch(int64_t(1e17), int64_t(5e18));
    for (int i = 0; i < 2000; ++i) {
        // duration_cast brings the nanoseconds to system_clock::duration, which may be coarser.
        const system_clock::time_point instant{duration_cast<system_clock::duration>(nanoseconds(nanosecondsSinceEpoch(random)))};
        const Timestamp stamp = Timestamp::fromSystemTime(instant);
        // Only the second conversion is compared, so a stamp already read from the clock must map
        // back to itself.
        const Timestamp again = Timestamp::fromSystemTime(stamp.toSystemTime());
        ASSERT_EQ(again, stamp) << std::setprecision(17) << stamp.secondsSinceReferenceDate << " came back as "
                                << again.secondsSinceReferenceDate;
    }
}

// make gives a message with no optional fields, so only id, role, text and createdAt are written.
// The id goes out upper case, and the object reads back equal.
TEST(ChatMessageJson, WritesOnlyTheFourRequiredKeysWhenNothingElseIsSet)
{
    const ChatMessage message = ChatMessage::make(ChatMessage::Role::user, QStringLiteral("hello"), Timestamp{10});
    EXPECT_EQ(message.appIssue, std::nullopt);
    const QJsonObject json = message.toJson();
    EXPECT_EQ(sortedKeys(json), (QStringList{"createdAt", "id", "role", "text"}));
    EXPECT_EQ(json.value("id").toString(), uuidText(message.id));
    // This checks upper case independently of uuidText.
    EXPECT_EQ(json.value("id").toString(), json.value("id").toString().toUpper());
    EXPECT_EQ(json.value("role").toString(), QStringLiteral("user"));
    EXPECT_EQ(ChatMessage::fromJson(json), message);
}

// The full message round-trips equal and writes all nine keys.
TEST(ChatMessageJson, RoundTripsEveryFieldAndEachOptionalFieldAlone)
{
    const ChatMessage full = fullMessage();
    EXPECT_EQ(ChatMessage::fromJson(full.toJson()), full);
    EXPECT_EQ(sortedKeys(full.toJson()), (QStringList{"activities", "appIDs", "appIssue", "createdAt", "elapsedSeconds",
                                                      "id", "reasoning", "role", "text"}));

    // Each optional field cleared in turn: left out of the JSON and read back as none.
    const struct {
        const char* key;
        void (*clear)(ChatMessage&);
    } optionals[] = {
        {"activities", [](ChatMessage& m) { m.activities.reset(); }},
        {"elapsedSeconds", [](ChatMessage& m) { m.elapsedSeconds.reset(); }},
        {"appIDs", [](ChatMessage& m) { m.appIDs.reset(); }},
        {"reasoning", [](ChatMessage& m) { m.reasoning.reset(); }},
        {"appIssue", [](ChatMessage& m) { m.appIssue.reset(); }},
    };
    // Each optional field is cleared in turn. Its key must vanish, the object must still
    // round-trip, and the message must now differ from full.
    for (const auto& optional : optionals) {
        ChatMessage message = full;
        optional.clear(message);
        const QJsonObject json = message.toJson();
        EXPECT_FALSE(json.contains(QLatin1String(optional.key))) << optional.key;
        EXPECT_EQ(ChatMessage::fromJson(json), message) << optional.key;
        EXPECT_NE(message, full) << optional.key;

        // An explicit null for the key reads the same as an absent key.
        QJsonObject withNull = full.toJson();
        withNull.insert(QLatin1String(optional.key), QJsonValue::Null);
        EXPECT_EQ(ChatMessage::fromJson(withNull), message) << optional.key << ": null reads as none";
    }

    // Empty lists and texts are values, not none.
    ChatMessage empty = full;
    // Present but empty values are written as [] and "" and read back present, not as none.
    empty.activities = QList<HarnessToolActivity>{};
    empty.appIDs = QStringList{};
    empty.reasoning = QString();
    const QJsonObject json = empty.toJson();
    EXPECT_EQ(json.value("activities"), QJsonArray());
    EXPECT_EQ(json.value("appIDs"), QJsonArray());
    EXPECT_EQ(json.value("reasoning"), QString());
    EXPECT_EQ(ChatMessage::fromJson(json), empty);
}

// The unknown "extra" key is ignored and not written back. The lower-case id is accepted, and
// appIssue null reads as none.
TEST(ChatMessageJson, IgnoresUnknownKeysAndAcceptsLowerCaseIds)
{
    const auto message = ChatMessage::fromJson(parseObject(
        R"({"id":"0e8b2c9a-54f1-4c3e-9d1a-7b6f5e4d3c2b","role":"system","text":"x","createdAt":5,"extra":[1,2],"appIssue":null})"));
    ASSERT_TRUE(message.has_value()) << message.error().toStdString();
    EXPECT_EQ(message->id, messageID);
    EXPECT_EQ(message->role, ChatMessage::Role::system);
    EXPECT_EQ(message->createdAt, Timestamp{5});
    EXPECT_EQ(message->appIssue, std::nullopt);
    // Re-encoding turns the lower-case id into upper case.
    EXPECT_EQ(message->toJson().value("id").toString(), QStringLiteral("0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B"));
    EXPECT_FALSE(message->toJson().contains("extra"));
}

// Refused: an array, each required key missing, an unknown or wrongly cased role, a braced,
// invalid or numeric id, wrong value types, a null createdAt, an appIDs list holding null,
// activities as an object, an activity with an unknown status, and an activity with no name.
TEST(ChatMessageJson, RefusesEveryMalformedMessage)
{
    const char* refused[] = {
        R"([])",
        R"({"role":"user","text":"x","createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","text":"x","createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x"})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"tool","text":"x","createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"User","text":"x","createdAt":1})",
        R"({"id":"{0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B}","role":"user","text":"x","createdAt":1})",
        R"({"id":"not-a-uuid","role":"user","text":"x","createdAt":1})",
        R"({"id":42,"role":"user","text":"x","createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":7,"createdAt":1})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":"2024-01-01"})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":null})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,"elapsedSeconds":"3"})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,"appIDs":"a"})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,"appIDs":["a",null]})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,"reasoning":false})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,"activities":{}})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,
            "activities":[{"id":"a","name":"b","status":"paused"}]})",
        R"({"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"x","createdAt":1,
            "activities":[{"id":"a","status":"running"}]})",
    };
    for (const char* json : refused) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
        // Array documents are passed as arrays, so fromJson itself must refuse a non-object value
        // rather than receive an empty object.
        const QJsonValue value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
        const auto message = ChatMessage::fromJson(value);
        EXPECT_FALSE(message.has_value()) << json;
        // Every refusal must carry a non-empty reason.
        if (!message) {
            EXPECT_FALSE(message.error().isEmpty());
        }
    }
}

// Equality looks at appIssue's text, at whether appIssue is present, and at a nested activity's
// status.
TEST(ChatMessage, EqualityCoversTheLaterFields)
{
    ChatMessage a = fullMessage();
    ChatMessage b = a;
    EXPECT_EQ(a, b);
    b.appIssue = QStringLiteral("another issue");
    EXPECT_NE(a, b);
    b = a;
    b.appIssue.reset();
    EXPECT_NE(a, b);
    b = a;
    (*b.activities)[1].status = HarnessToolStatus::stopped;
    EXPECT_NE(a, b);
}

// make gives a fresh non-null id on each call, the title "New Chat" and no messages.
TEST(ChatSessionJson, NewChatHoldsOnlyTheRequiredKeys)
{
    const ChatSession chat = ChatSession::make(Timestamp{42});
    EXPECT_FALSE(chat.id.isNull());
    EXPECT_NE(ChatSession::make(Timestamp{42}).id, chat.id);
    EXPECT_EQ(chat.title, QStringLiteral("New Chat"));
    EXPECT_TRUE(chat.messages.isEmpty());
    const QJsonObject json = chat.toJson();
    EXPECT_EQ(sortedKeys(json), (QStringList{"createdAt", "id", "messages", "title"}));
    // messages is required, so an empty list is still written, as [].
    EXPECT_EQ(json.value("messages"), QJsonArray());
    EXPECT_EQ(ChatSession::fromJson(json), chat);
}

TEST(ChatSessionJson, RoundTripsEveryFieldAndEachOptionalFieldAlone)
{
    const ChatSession full = fullChat();
    EXPECT_EQ(ChatSession::fromJson(full.toJson()), full);
    const struct {
        const char* key;
        void (*clear)(ChatSession&);
    } optionals[] = {
        {"harnessID", [](ChatSession& c) { c.harnessID.reset(); }},
        {"modelID", [](ChatSession& c) { c.modelID.reset(); }},
        {"nativeSessionID", [](ChatSession& c) { c.nativeSessionID.reset(); }},
        {"appID", [](ChatSession& c) { c.appID.reset(); }},
        {"isPreviewExpanded", [](ChatSession& c) { c.isPreviewExpanded.reset(); }},
    };
    // Same pattern as for messages: the cleared key is absent, the chat round-trips, and an
    // explicit null reads as cleared.
    for (const auto& optional : optionals) {
        ChatSession chat = full;
        optional.clear(chat);
        EXPECT_FALSE(chat.toJson().contains(QLatin1String(optional.key))) << optional.key;
        EXPECT_EQ(ChatSession::fromJson(chat.toJson()), chat) << optional.key;
        QJsonObject withNull = full.toJson();
        withNull.insert(QLatin1String(optional.key), QJsonValue::Null);
        EXPECT_EQ(ChatSession::fromJson(withNull), chat) << optional.key;
    }

    // A closed preview and no preview flag read the same to the user but are different records.
    ChatSession closed = full;
    // A false flag is written as false, and an unset flag is left out, so the two records are
    // unequal.
    ChatSession unset = full;
    unset.isPreviewExpanded.reset();
    EXPECT_NE(closed, unset);
    EXPECT_EQ(closed.toJson().value("isPreviewExpanded"), QJsonValue(false));
    EXPECT_FALSE(unset.toJson().contains("isPreviewExpanded"));
}

// harnessID is free text: even "Devices" is kept verbatim.
TEST(ChatSessionJson, AcceptsAnyHarnessTextAndRefusesMalformedChats)
{
    const auto unknownHarness = ChatSession::fromJson(parseObject(
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","messages":[],"createdAt":1,"harnessID":"Devices"})"));
    ASSERT_TRUE(unknownHarness.has_value());
    EXPECT_EQ(unknownHarness->harnessID, QStringLiteral("Devices"));

    // Refused: a missing title, missing or null messages, a non-boolean isPreviewExpanded given as
    // a string or as 1, a numeric appID, a short id, and one bad message, which rejects the whole
    // chat.
    const char* refused[] = {
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","messages":[],"createdAt":1})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","createdAt":1})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","messages":null,"createdAt":1})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","messages":[],"createdAt":1,"isPreviewExpanded":"yes"})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","messages":[],"createdAt":1,"isPreviewExpanded":1})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","messages":[],"createdAt":1,"appID":3})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF01234567","title":"t","messages":[],"createdAt":1})",
        R"({"id":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678","title":"t","createdAt":1,
            "messages":[{"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"user","text":"fine","createdAt":1},
                        {"id":"0E8B2C9A-54F1-4C3E-9D1A-7B6F5E4D3C2B","role":"robot","text":"bad","createdAt":1}]})",
    };
    for (const char* json : refused)
        EXPECT_FALSE(ChatSession::fromJson(parseObject(json)).has_value()) << json;
}
