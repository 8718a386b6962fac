#pragma once

#include "app/ChatMessage.h"
#include "app/Timestamp.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <expected>
#include <optional>

namespace pindrel {

// One chat: its messages (oldest first), its link to the harness session that answered it last, and
// its link to an app. Its id also names its working folder ("<workspace>/sessions/<id in lower case>").
struct ChatSession {
    static inline const QString defaultTitle = QStringLiteral("New Chat");

    QUuid id;
    QString title = defaultTitle; // a chat still titled "New Chat" takes its title from its first message
    QList<ChatMessage> messages;
    Timestamp createdAt;
    std::optional<QString> harnessID;       // raw value of the harness it last ran with; any text
    std::optional<QString> modelID;         // none: that harness's own default model
    std::optional<QString> nativeSessionID; // the harness's own session, resumed by the next turn
    std::optional<QString> appID;           // the linked app
    std::optional<bool> isPreviewExpanded;  // the inline app preview is open; none reads as closed

    // A chat with a fresh random id, the title "New Chat", the given messages and nothing linked.
    static ChatSession make(Timestamp createdAt, QList<ChatMessage> messages = {});

    // The message with this id, or null.
    const ChatMessage* message(const QUuid& messageID) const;
    ChatMessage* message(const QUuid& messageID);

    // {"id", "title", "messages", "createdAt"} always; the optional fields only when they hold a
    // value (false is written, none is left out).
    QJsonObject toJson() const;
    // All or nothing: a missing required key, a wrong JSON type, a malformed id or an undecodable
    // message fails with a description. "harnessID" may name no known harness.
    static std::expected<ChatSession, QString> fromJson(const QJsonValue& json);

    bool operator==(const ChatSession&) const = default;
};

} // namespace pindrel
