// The state file's JSON: what is written, what is read, what makes the whole file unreadable, and the
// writer's incremental encoding, which must always give the same bytes as encoding from scratch.
#include "app/PersistedUIState.h"
#include "app/UuidText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <random>

using namespace pindrel;

namespace {

// Builds a chat at time 1000.5 whose messages alternate user for even indexes and assistant for
// odd ones, one second apart; for example, a count of 3 gives user, assistant, user, at 1000.5,
// 1001.5 and 1002.5.
ChatSession chatWithMessages(int count, const QString& title)
{
    ChatSession chat = ChatSession::make(Timestamp{1000.5});
    chat.title = title;
    for (int i = 0; i < count; ++i)
        chat.messages.append(ChatMessage::make(i % 2 ? ChatMessage::Role::assistant : ChatMessage::Role::user,
                                               QStringLiteral("message %1").arg(i), Timestamp{1000.5 + i}));
    return chat;
}

// A state that sets every optional field: two chats with the second, empty one selected, a harness
// selection, a draft keyed by the first chat's id text, and a model selection whose value is an
// empty string.
PersistedUIState sampleState()
{
    PersistedUIState state;
    state.selectedSection = PindrelSection::machines;
    state.chats = {chatWithMessages(3, QStringLiteral("first")), chatWithMessages(0, QStringLiteral("second"))};
    state.chats[0].harnessID = QStringLiteral("claude");
    state.selectedChatID = state.chats[1].id;
    state.selectedHarness = HarnessKind::openCode2;
    state.selectedModelID = QStringLiteral("anthropic/claude-sonnet");
    state.harnessModelSelections = {{QStringLiteral("opencode2"), QStringLiteral("anthropic/claude-sonnet")},
                                    {QStringLiteral("ollama"), QString()}};
    state.selectedAppID = QStringLiteral("snake");
    // The draft keeps its trailing spaces; the round-trip equality check shows they survive
    // encoding unchanged.
    state.chatDrafts = {{uuidText(state.chats[0].id), QStringLiteral("half a thought  ")}};
    return state;
}

QJsonObject object(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// An undefined value removes the key, while any other value, Null included, is written as given;
// the result is re-encoded compactly.
QByteArray withKey(const QByteArray& json, const QString& key, const QJsonValue& value)
{
    QJsonObject o = object(json);
    if (value.isUndefined())
        o.remove(key);
    else
        o.insert(key, value);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(PersistedUIState, WritesCompactJsonThatReadsBackEqual)
{
    const PersistedUIState state = sampleState();
    const QByteArray json = state.encode();
    EXPECT_FALSE(json.contains('\n')) << "compact";
    // Absent optional values are omitted rather than written as null.
    EXPECT_FALSE(json.contains("null"));
    // Re-encoding the parsed object compactly gives the same length, so the output is valid JSON
    // with no extra whitespace.
    EXPECT_EQ(json.size(), QJsonDocument(object(json)).toJson(QJsonDocument::Compact).size()) << "valid JSON, compact form";

    const QJsonObject o = object(json);
    // The section is stored by its title, "Machines", and the harness by its raw value,
    // "opencode2".
    EXPECT_EQ(o.value("selectedSection"), QStringLiteral("Machines"));
    EXPECT_EQ(o.value("selectedHarness"), QStringLiteral("opencode2"));
    EXPECT_EQ(o.value("selectedChatID"), uuidText(state.chats[1].id));
    EXPECT_EQ(o.value("chatDrafts").toObject().keys(), QStringList{uuidText(state.chats[0].id)});
    EXPECT_EQ(o.value("harnessModelSelections").toObject().value("ollama"), QString());

    EXPECT_EQ(PersistedUIState::decode(json), state);
}

// With only a harness set, exactly five keys are written: the optional ones are left out, and the
// chat list, drafts and selections are written even when empty.
TEST(PersistedUIState, LeavesOutAbsentValuesAndWritesEmptyCollections)
{
    PersistedUIState empty;
    empty.selectedHarness = HarnessKind::pi;
    const QJsonObject o = object(empty.encode());
    QStringList keys = o.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"chatDrafts", "chats", "harnessModelSelections", "selectedHarness", "selectedSection"}));
    EXPECT_EQ(o.value("chats"), QJsonArray());
    EXPECT_EQ(o.value("chatDrafts"), QJsonObject());
    EXPECT_EQ(PersistedUIState::decode(empty.encode()), empty);
}

TEST(PersistedUIState, ReadsOptionalKeysAsAbsentWhenMissingOrNull)
{
    const QByteArray full = sampleState().encode();
    for (const char* key : {"selectedChatID", "selectedHarness", "selectedModelID", "harnessModelSelections",
                            "selectedAppID", "chatDrafts"}) {
        // Each optional key is tried both removed and set to null; either way the file still
        // decodes with both chats.
        for (const QJsonValue& missing : {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null)}) {
            const auto state = PersistedUIState::decode(withKey(full, QLatin1String(key), missing));
            ASSERT_TRUE(state.has_value()) << key << ": " << state.error().toStdString();
            EXPECT_EQ(state->chats.size(), 2) << key;
        }
    }
    const auto noHarness = PersistedUIState::decode(withKey(full, "selectedHarness", QJsonValue::Undefined));
    EXPECT_EQ(noHarness->selectedHarness, std::nullopt);
    const auto noModel = PersistedUIState::decode(withKey(full, "selectedModelID", QJsonValue::Null));
    EXPECT_EQ(noModel->selectedModelID, std::nullopt);
    const auto noDrafts = PersistedUIState::decode(withKey(full, "chatDrafts", QJsonValue::Undefined));
    EXPECT_TRUE(noDrafts->chatDrafts.isEmpty());

    // Unknown keys anywhere are ignored; a stored model id is read as stored (not trimmed).
    QByteArray extra = withKey(full, "futureSetting", QJsonObject{{"a", 1}});
    // A model id with surrounding spaces comes back exactly as stored.
    extra = withKey(extra, "selectedModelID", QStringLiteral("  llama3.2 "));
    const auto read = PersistedUIState::decode(extra);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->selectedModelID, QStringLiteral("  llama3.2 "));
    // Unknown keys are dropped on reading, so a re-encoded file no longer carries them.
    EXPECT_FALSE(object(read->encode()).contains("futureSetting"));
}

TEST(PersistedUIState, RefusesTheWholeFileForAnyUndecodablePart)
{
    const QByteArray full = sampleState().encode();
    // QJson values are copies, so the second message of the first chat is edited by copying each
    // nesting level out and inserting it back; its role becomes "narrator".
    QJsonObject badChat = object(full);
    QJsonArray chats = badChat.value("chats").toArray();
    QJsonObject first = chats[0].toObject();
    QJsonArray messages = first.value("messages").toArray();
    QJsonObject message = messages[1].toObject();
    message.insert("role", "narrator");
    messages[1] = message;
    first.insert("messages", messages);
    chats[0] = first;
    badChat.insert("chats", chats);

    const struct {
        const char* what;
        QByteArray json;
    } refused[] = {
        {"not JSON", QByteArray("{\"selectedSection\":\"Chats\",\"chats\":[")},
        {"empty", QByteArray()},
        {"an array", QByteArray("[]")},
        {"a binary blob", QByteArray("\x00\x01\xff\xfe", 4)},
        {"the shown title", withKey(full, "selectedSection", QStringLiteral("Devices"))},
        {"a lower-case section", withKey(full, "selectedSection", QStringLiteral("chats"))},
        {"no section", withKey(full, "selectedSection", QJsonValue::Undefined)},
        {"no chats", withKey(full, "chats", QJsonValue::Undefined)},
        {"chats not a list", withKey(full, "chats", QJsonObject())},
        {"unknown harness", withKey(full, "selectedHarness", QStringLiteral("Codex"))},
        {"harness not a text", withKey(full, "selectedHarness", 3)},
        {"braced selected chat", withKey(full, "selectedChatID", QStringLiteral("{") + uuidText(QUuid::createUuid()) + "}")},
        {"a draft that is not a text", withKey(full, "chatDrafts", QJsonObject{{"A", 1}})},
        {"selections not an object", withKey(full, "harnessModelSelections", QJsonArray())},
        {"a message with an unknown role", QJsonDocument(badChat).toJson(QJsonDocument::Compact)},
    };
    // Each entry must fail on its own: a single undecodable part, even one nested inside a
    // message, makes decode return no value.
    for (const auto& c : refused)
        EXPECT_FALSE(PersistedUIState::decode(c.json).has_value()) << c.what;
}

// The writer re-encodes only the chats that changed; after any sequence of changes its output must be
// exactly what a fresh encoding of the same state gives.
TEST(PersistedUIStateEncoder, IncrementalOutputEqualsAFreshEncodingAfterEveryChange)
{
    // Six more chats with 0 to 5 messages give the encoder several chats to track separately.
    PersistedUIStateEncoder encoder;
    PersistedUIState state = sampleState();
    for (int i = 0; i < 6; ++i)
        state.chats.append(chatWithMessages(i, QStringLiteral("chat %1").arg(i)));
    EXPECT_EQ(encoder.encode(state), state.encode());

    // A fixed seed makes the 300 random changes the same on every run, so a failing step can be
    // reproduced.
    std::mt19937 random(11);
    const std::vector<std::function<void(PersistedUIState&)>> changes = {
        [](PersistedUIState& s) { s.chatDrafts.insert(QStringLiteral("X"), QStringLiteral("typing")); },
        [&](PersistedUIState& s) { s.chats[random() % s.chats.size()].title += QStringLiteral("!"); },
        [&](PersistedUIState& s) {
            ChatSession& chat = s.chats[random() % s.chats.size()];
            chat.messages.append(ChatMessage::make(ChatMessage::Role::assistant, QStringLiteral("answer"), Timestamp{5}));
        },
        [&](PersistedUIState& s) {
            ChatSession& chat = s.chats[random() % s.chats.size()];
            // Chats with no messages are skipped, since there is no last message to edit.
            if (!chat.messages.isEmpty())
                chat.messages.last().appIDs = QStringList{QStringLiteral("app-%1").arg(random() % 9)};
        },
        [&](PersistedUIState& s) {
            ChatSession& chat = s.chats[random() % s.chats.size()];
            // An absent flag counts as false, so the first toggle sets it to true.
            chat.isPreviewExpanded = !chat.isPreviewExpanded.value_or(false);
        },
        [&](PersistedUIState& s) { s.chats[random() % s.chats.size()].nativeSessionID = QStringLiteral("s%1").arg(random()); },
        [](PersistedUIState& s) { s.chats.prepend(chatWithMessages(2, QStringLiteral("newest"))); },
        [](PersistedUIState& s) {
            // At least one chat is always kept, so random() % s.chats.size() never divides by
            // zero.
            if (s.chats.size() > 1)
                s.chats.removeLast();
        },
        [](PersistedUIState& s) { s.selectedSection = PindrelSection::apps; },
    };
    for (int step = 0; step < 300; ++step) {
        changes[random() % changes.size()](state);
        // The copy shares its data with the state, as the model's snapshots do, so the encoder
        // cannot tell changed chats apart just by their being separate copies.
        const PersistedUIState snapshot = state; // as the model hands it over: sharing everything
        ASSERT_EQ(encoder.encode(snapshot), snapshot.encode()) << "step " << step;
    }
}

// A chat rebuilt with equal messages in a new list (as a restore does) is encoded afresh, and its
// bytes are the same.
TEST(PersistedUIStateEncoder, RebuiltButEqualChatsEncodeTheSame)
{
    PersistedUIStateEncoder encoder;
    PersistedUIState state = sampleState();
    const QByteArray first = encoder.encode(state);
    // Decoding builds new message lists, so the rebuilt chats share no storage with the ones first
    // encoded, as the next check confirms.
    PersistedUIState rebuilt = *PersistedUIState::decode(first);
    EXPECT_FALSE(rebuilt.chats[0].messages.isSharedWith(state.chats[0].messages));
    // Equal content in new lists must still give the same bytes.
    EXPECT_EQ(encoder.encode(rebuilt), first);
    // Editing a message in place must show up in the next encoding, which has to equal a fresh
    // one.
    rebuilt.chats[0].messages[0].text = QStringLiteral("edited in place");
    EXPECT_EQ(encoder.encode(rebuilt), rebuilt.encode());
}
