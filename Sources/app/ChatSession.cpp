/*
 * Creates, searches, serializes and parses chats. The chat's JSON nests each message's own JSON in
 * order and adds the four optional text links and the preview flag only when they are set.
 * fromJson validates the chat's own fields before decoding any message, so a broken header is
 * reported ahead of a broken message.
 */
#include "app/ChatSession.h"

#include "app/JsonObjectReader.h"
#include "app/UuidText.h"

#include <QJsonArray>

namespace pindrel {

ChatSession ChatSession::make(Timestamp createdAt, QList<ChatMessage> messages)
{
    ChatSession chat;
    chat.id = QUuid::createUuid();
    chat.messages = std::move(messages);
    chat.createdAt = createdAt;
    return chat;
}

const ChatMessage* ChatSession::message(const QUuid& messageID) const
{
    for (const ChatMessage& m : messages) {
        // Linear search that returns the first match. The pointer refers into messages and may be
        // invalidated by adding or removing messages.
        if (m.id == messageID)
            return &m;
    }
    return nullptr;
}

ChatMessage* ChatSession::message(const QUuid& messageID)
{
    for (qsizetype i = 0; i < messages.size(); ++i) {
        // as_const avoids detaching the list for each comparison; only the found element is taken
        // through non-const access.
        if (std::as_const(messages)[i].id == messageID)
            return &messages[i];
    }
    return nullptr;
}

QJsonObject ChatSession::toJson() const
{
    QJsonArray array;
    for (const ChatMessage& m : messages)
        array.append(m.toJson());
    QJsonObject json{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("title"), title},
        {QStringLiteral("messages"), array},
        {QStringLiteral("createdAt"), createdAt.secondsSinceReferenceDate},
    };
    // Each pair holds a key and a pointer to its optional text field, so the four links share one
    // rule: written only when set, an empty string included.
    for (auto [key, field] : {std::pair{QStringLiteral("harnessID"), &harnessID},
                              std::pair{QStringLiteral("modelID"), &modelID},
                              std::pair{QStringLiteral("nativeSessionID"), &nativeSessionID},
                              std::pair{QStringLiteral("appID"), &appID}}) {
        if (*field)
            json.insert(key, **field);
    }
    // Kept outside the loop because its value is a bool, not a text.
    if (isPreviewExpanded)
        json.insert(QStringLiteral("isPreviewExpanded"), *isPreviewExpanded);
    return json;
}

std::expected<ChatSession, QString> ChatSession::fromJson(const QJsonValue& json)
{
    JsonObjectReader reader(json, QStringLiteral("chat"));
    ChatSession chat;
    chat.id = reader.requiredUuid(QStringLiteral("id"));
    chat.title = reader.requiredString(QStringLiteral("title"));
    const QJsonArray messages = reader.requiredArray(QStringLiteral("messages"));
    chat.createdAt = reader.requiredTimestamp(QStringLiteral("createdAt"));
    chat.harnessID = reader.optionalString(QStringLiteral("harnessID"));
    chat.modelID = reader.optionalString(QStringLiteral("modelID"));
    chat.nativeSessionID = reader.optionalString(QStringLiteral("nativeSessionID"));
    chat.appID = reader.optionalString(QStringLiteral("appID"));
    chat.isPreviewExpanded = reader.optionalBool(QStringLiteral("isPreviewExpanded"));
    if (!reader.ok())
        return std::unexpected(reader.error());
    chat.messages.reserve(messages.size());
    for (const QJsonValue& element : messages) {
        auto message = ChatMessage::fromJson(element);
        // The first bad message ends decoding. Its error is wrapped with the chat's id text, as in
        // "The chat <id> holds an undecodable message: The message has no "text".".
        if (!message)
            return std::unexpected(QStringLiteral("The chat %1 holds an undecodable message: %2")
                                       .arg(uuidText(chat.id), message.error()));
        chat.messages.append(std::move(*message));
    }
    return chat;
}

} // namespace pindrel
