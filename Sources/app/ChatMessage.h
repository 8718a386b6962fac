#pragma once

#include "app/Timestamp.h"
#include "decoding/HarnessToolActivity.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <expected>
#include <optional>

namespace pindrel {

// One message of a chat. Everything but the last three fields is fixed once the message exists; the
// app ids, reasoning and app issue are filled in later by app publication.
struct ChatMessage {
    enum class Role { user, assistant, system };

    QUuid id;
    Role role = Role::user;
    QString text;        // an assistant's answer, the user's text, or an error/notice for system
    Timestamp createdAt;
    std::optional<QList<HarnessToolActivity>> activities; // the tool calls of the run behind an answer
    std::optional<double> elapsedSeconds;                 // how long that run took
    std::optional<QStringList> appIDs;                    // apps published from that run
    std::optional<QString> reasoning;
    std::optional<QString> appIssue;                      // why publishing those apps failed

    // A message with a fresh random id and no app issue.
    static ChatMessage make(Role role, const QString& text, Timestamp createdAt,
                            std::optional<QList<HarnessToolActivity>> activities = std::nullopt,
                            std::optional<double> elapsedSeconds = std::nullopt,
                            std::optional<QStringList> appIDs = std::nullopt,
                            std::optional<QString> reasoning = std::nullopt);

    // "user", "assistant", "system".
    static QString roleRawValue(Role role);
    // Exactly one of the three texts; anything else gives none.
    static std::optional<Role> roleFromRaw(const QString& raw);

    // {"id", "role", "text", "createdAt"} always; every other key only when it holds a value (an
    // empty list is written as []).
    QJsonObject toJson() const;
    // All or nothing: a missing required key, a wrong JSON type, an unknown role, a malformed id or
    // an undecodable tool activity fails with a description.
    static std::expected<ChatMessage, QString> fromJson(const QJsonValue& json);

    bool operator==(const ChatMessage&) const = default;
};

} // namespace pindrel
