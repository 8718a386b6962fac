/*
 * Builds, serializes and parses chat messages. make stamps a new random id. toJson writes the four
 * required keys and each optional field that holds a value, nesting each tool activity's own JSON.
 * fromJson reads the fields back through a JsonObjectReader that keeps only its first problem, so
 * every field is read and the result is decided once at the end. roleRawValue and roleFromRaw
 * share the three texts that are the role's form in JSON.
 */
#include "app/ChatMessage.h"

#include "app/JsonObjectReader.h"
#include "app/UuidText.h"

#include <QJsonArray>

namespace pindrel {

ChatMessage ChatMessage::make(Role role, const QString& text, Timestamp createdAt,
                              std::optional<QList<HarnessToolActivity>> activities,
                              std::optional<double> elapsedSeconds, std::optional<QStringList> appIDs,
                              std::optional<QString> reasoning)
{
    // appIssue starts as none because make takes no value for it.
    return ChatMessage{QUuid::createUuid(), role,   text, createdAt, std::move(activities), elapsedSeconds,
                       std::move(appIDs),   std::move(reasoning), std::nullopt};
}

QString ChatMessage::roleRawValue(Role role)
{
    switch (role) {
    case Role::user:
        return QStringLiteral("user");
    case Role::assistant:
        return QStringLiteral("assistant");
    case Role::system:
        return QStringLiteral("system");
    }
    // Reached only for a value outside the three enumerators. The empty text it returns matches no
    // role in roleFromRaw.
    return {};
}

std::optional<ChatMessage::Role> ChatMessage::roleFromRaw(const QString& raw)
{
    // Compares against roleRawValue instead of its own literals, so the two mappings cannot drift
    // apart. The match is exact and case-sensitive, so "User" gives none.
    for (Role role : {Role::user, Role::assistant, Role::system}) {
        if (raw == roleRawValue(role))
            return role;
    }
    return std::nullopt;
}

QJsonObject ChatMessage::toJson() const
{
    QJsonObject json{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("role"), roleRawValue(role)},
        {QStringLiteral("text"), text},
        {QStringLiteral("createdAt"), createdAt.secondsSinceReferenceDate},
    };
    if (activities) {
        QJsonArray array;
        for (const HarnessToolActivity& activity : *activities)
            array.append(activity.toJson());
        json.insert(QStringLiteral("activities"), array);
    }
    if (elapsedSeconds)
        json.insert(QStringLiteral("elapsedSeconds"), *elapsedSeconds);
    if (appIDs)
        json.insert(QStringLiteral("appIDs"), QJsonArray::fromStringList(*appIDs));
    if (reasoning)
        json.insert(QStringLiteral("reasoning"), *reasoning);
    if (appIssue)
        json.insert(QStringLiteral("appIssue"), *appIssue);
    return json;
}

std::expected<ChatMessage, QString> ChatMessage::fromJson(const QJsonValue& json)
{
    JsonObjectReader reader(json, QStringLiteral("message"));
    ChatMessage message;
    message.id = reader.requiredUuid(QStringLiteral("id"));
    const QString role = reader.requiredString(QStringLiteral("role"));
    // The role is looked up only when reading it succeeded, so a missing role reports "has no
    // "role"" and not an unknown empty role. On failure the default user role stays, but the
    // message is discarded anyway.
    if (reader.ok()) {
        if (const auto known = roleFromRaw(role))
            message.role = *known;
        else
            reader.fail(QStringLiteral("has the unknown role \"%1\"").arg(role));
    }
    message.text = reader.requiredString(QStringLiteral("text"));
    message.createdAt = reader.requiredTimestamp(QStringLiteral("createdAt"));
    if (const auto array = reader.optionalArray(QStringLiteral("activities"))) {
        QList<HarnessToolActivity> activities;
        activities.reserve(array->size());
        for (const QJsonValue& element : *array) {
            auto activity = HarnessToolActivity::fromJson(element);
            // The first undecodable element stops the loop. With what "message" the error reads
            // "The message has an undecodable tool activity (...).", and the partial list stored
            // below is discarded with the message.
            if (!activity) {
                reader.fail(QStringLiteral("has an undecodable tool activity (%1)").arg(activity.error()));
                break;
            }
            activities.append(std::move(*activity));
        }
        message.activities = std::move(activities);
    }
    message.elapsedSeconds = reader.optionalNumber(QStringLiteral("elapsedSeconds"));
    message.appIDs = reader.optionalStringArray(QStringLiteral("appIDs"));
    message.reasoning = reader.optionalString(QStringLiteral("reasoning"));
    message.appIssue = reader.optionalString(QStringLiteral("appIssue"));
    // One check covers every read above, because a failed reader turns each later read into an
    // empty value.
    if (!reader.ok())
        return std::unexpected(reader.error());
    return message;
}

} // namespace pindrel
