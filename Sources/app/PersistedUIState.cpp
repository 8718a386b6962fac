/*
 * Turns a PersistedUIState into one compact JSON object and back. Decoding goes through a
 * JsonObjectReader that gathers the first failure, and only then decodes the chats, so any error
 * anywhere rejects the whole state. Both encoders build the same bytes: every chat is encoded on
 * its own, and assemble() joins them under "chats" ahead of the other fields.
 * PersistedUIStateEncoder keeps each chat's bytes from the previous call, keyed by id, and reuses
 * them while sameChat() holds.
 */
#include "app/PersistedUIState.h"

#include "app/JsonObjectReader.h"
#include "app/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace pindrel {

namespace {

// Copies every pair into a JSON object of string values.
QJsonObject stringMap(const QHash<QString, QString>& map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Reads every value with toString(), so a value that is not a JSON string would become an empty
// string.
QHash<QString, QString> stringHash(const QJsonObject& object)
{
    QHash<QString, QString> map;
    map.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), it.value().toString());
    return map;
}

// Every field but the chats.
QJsonObject encodeWithoutChats(const PersistedUIState& state)
{
    // The three fields that are always present; the optional ones below are written only when set.
    QJsonObject json{
        {QStringLiteral("selectedSection"), PindrelSections::rawValue(state.selectedSection)},
        {QStringLiteral("harnessModelSelections"), stringMap(state.harnessModelSelections)},
        {QStringLiteral("chatDrafts"), stringMap(state.chatDrafts)},
    };
    if (state.selectedChatID)
        json.insert(QStringLiteral("selectedChatID"), uuidText(*state.selectedChatID));
    if (state.selectedHarness)
        json.insert(QStringLiteral("selectedHarness"), HarnessKinds::rawValue(*state.selectedHarness));
    if (state.selectedModelID)
        json.insert(QStringLiteral("selectedModelID"), *state.selectedModelID);
    if (state.selectedAppID)
        json.insert(QStringLiteral("selectedAppID"), *state.selectedAppID);
    return json;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// {"chats":[<chat>,...],<the other fields>}
QByteArray assemble(const QList<QByteArray>& chats, const QJsonObject& rest)
{
    // Dropping the first byte of `others` continues the array with its fields. For chats `{a}` and
    // `{b}` and rest `{"selectedSection":"x"}` the result is
    // `{"chats":[{a},{b}],"selectedSection":"x"}`. The section key is what keeps "]," from being
    // followed directly by "}".
    const QByteArray others = compact(rest); // "{...}", never empty: it always holds the section
    // A capacity guess: 16 covers the 10 bytes of the prefix and the 2 of "],", and each chat adds
    // one for its comma.
    qsizetype size = others.size() + 16;
    for (const QByteArray& chat : chats)
        size += chat.size() + 1;
    QByteArray json;
    json.reserve(size);
    json.append("{\"chats\":[");
    for (qsizetype i = 0; i < chats.size(); ++i) {
        if (i > 0)
            json.append(',');
        json.append(chats[i]);
    }
    json.append("],");
    json.append(others.constData() + 1, others.size() - 1);
    return json;
}

bool sameChat(const ChatSession& a, const ChatSession& b)
{
    // The list identity test runs first because it is a pointer comparison. A message list rebuilt
    // with equal content is not shared, so that chat is encoded again.
    return a.messages.isSharedWith(b.messages) && a.id == b.id && a.title == b.title && a.createdAt == b.createdAt
        && a.harnessID == b.harnessID && a.modelID == b.modelID && a.nativeSessionID == b.nativeSessionID
        && a.appID == b.appID && a.isPreviewExpanded == b.isPreviewExpanded;
}

} // namespace

std::expected<PersistedUIState, QString> PersistedUIState::decode(const QByteArray& json)
{
    // A parse error ends decoding at once with Qt's description; no field is read.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(QStringLiteral("The state is not JSON: %1.").arg(parseError.errorString()));

    // A document that is not an object gives the reader a null value, so the first required key
    // fails with the reader's own message.
    JsonObjectReader reader(document.isObject() ? QJsonValue(document.object()) : QJsonValue(), QStringLiteral("state"));
    PersistedUIState state;
    const QString section = reader.requiredString(QStringLiteral("selectedSection"));
    // The section is checked only when the key was read, so a missing key reports just one error.
    if (reader.ok()) {
        if (const auto known = PindrelSections::fromRaw(section))
            state.selectedSection = *known;
        else
            reader.fail(QStringLiteral("has the unknown section \"%1\"").arg(section));
    }
    const QJsonArray chats = reader.requiredArray(QStringLiteral("chats"));
    state.selectedChatID = reader.optionalUuid(QStringLiteral("selectedChatID"));
    if (const auto harness = reader.optionalString(QStringLiteral("selectedHarness"))) {
        state.selectedHarness = HarnessKinds::fromRaw(*harness);
        if (!state.selectedHarness)
            reader.fail(QStringLiteral("has the unknown harness \"%1\"").arg(*harness));
    }
    state.selectedModelID = reader.optionalString(QStringLiteral("selectedModelID"));
    if (const auto selections = reader.optionalStringMap(QStringLiteral("harnessModelSelections")))
        state.harnessModelSelections = stringHash(*selections);
    state.selectedAppID = reader.optionalString(QStringLiteral("selectedAppID"));
    if (const auto drafts = reader.optionalStringMap(QStringLiteral("chatDrafts")))
        state.chatDrafts = stringHash(*drafts);
    // Every reader failure is checked here at once, before any chat is decoded.
    if (!reader.ok())
        return std::unexpected(reader.error());

    state.chats.reserve(chats.size());
    // The first chat that fails returns its own error; chats are kept in file order.
    for (const QJsonValue& element : chats) {
        auto chat = ChatSession::fromJson(element);
        if (!chat)
            return std::unexpected(chat.error());
        state.chats.append(std::move(*chat));
    }
    return state;
}

QByteArray PersistedUIState::encode() const
{
    QList<QByteArray> encodedChats;
    encodedChats.reserve(chats.size());
    for (const ChatSession& chat : chats)
        encodedChats.append(compact(chat.toJson()));
    return assemble(encodedChats, encodeWithoutChats(*this));
}

// The bytes of a reused chat share storage with the cached copy, not a new encoding.
QByteArray PersistedUIStateEncoder::encode(const PersistedUIState& state)
{
    QHash<QUuid, Entry> next;
    next.reserve(state.chats.size());
    QList<QByteArray> encodedChats;
    encodedChats.reserve(state.chats.size());
    for (const ChatSession& chat : state.chats) {
        const auto cached = m_chats.constFind(chat.id);
        QByteArray json = cached != m_chats.constEnd() && sameChat(cached->chat, chat) ? cached->json
                                                                                       : compact(chat.toJson());
        encodedChats.append(json);
        // Two chats with one id (never made by the model) simply share the last entry.
        next.insert(chat.id, Entry{chat, std::move(json)});
    }
    // The cache now holds only this state's chats, so chats that were dropped no longer keep their
    // lists alive.
    m_chats = std::move(next);
    return assemble(encodedChats, encodeWithoutChats(state));
}

} // namespace pindrel
