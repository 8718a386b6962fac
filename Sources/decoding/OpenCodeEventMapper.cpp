/*
 * Each event is first tied to a session by the sessionID of its properties, else of its part, else
 * of its info, and dropped when that is not the turn's session. Message updates remember roles and
 * turn errors into error records. Part updates remember part types and keep the list of open text
 * parts. Deltas are judged by the part type remembered earlier, so a delta only passes once its
 * part has been seen. Status events become phase records or, on a retry, withdrawals of the open
 * text parts.
 */
#include "decoding/OpenCodeEventMapper.h"

#include <QJsonValue>

#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace pindrel {

namespace {

// A missing key and a value of another JSON type both give nullopt.
std::optional<QString> textAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QJsonObject> objectAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

QJsonObject errorRecord(const QJsonValue& error)
{
    return QJsonObject{{u"type"_s, u"error"_s}, {u"error"_s, error}};
}

QJsonObject phaseRecord(const QString& phase)
{
    return QJsonObject{{u"type"_s, u"native_phase"_s}, {u"phase"_s, phase}};
}

} // namespace

QList<QJsonObject> OpenCodeEventMapper::map(const QJsonObject& event, const QString& sessionID)
{
    const QString type = textAt(event, "type"_L1).value_or(QString());
    const QJsonObject properties = objectAt(event, "properties"_L1).value_or(QJsonObject());
    const std::optional<QJsonObject> part = objectAt(properties, "part"_L1);
    const std::optional<QJsonObject> info = objectAt(properties, "info"_L1);

    // The first place holding a string wins; a non-string sessionID in the properties falls
    // through to the part.
    std::optional<QString> eventSession = textAt(properties, "sessionID"_L1);
    if (!eventSession && part)
        eventSession = textAt(*part, "sessionID"_L1);
    if (!eventSession && info)
        eventSession = textAt(*info, "sessionID"_L1);
    if (!eventSession || *eventSession != sessionID)
        return {};

    if (type == u"message.updated"_s && info) {
        // The role is stored before the error check, so a failed message still marks its parts; a
        // message without an id is not stored.
        if (auto id = textAt(*info, "id"_L1))
            m_roles.insert(*id, textAt(*info, "role"_L1).value_or(QString()));
        if (info->contains("error"_L1))
            return {errorRecord(info->value("error"_L1))};
        return {};
    }
    if (type == u"message.part.updated"_s && part) {
        const QString partType = textAt(*part, "type"_L1).value_or(QString());
        // Types are stored even for parts of user messages, so their later deltas are found and
        // then dropped by the role check; a part without an id is stored under "".
        m_partTypes.insert(textAt(*part, "id"_L1).value_or(QString()), partType);
        const QString messageID = textAt(*part, "messageID"_L1).value_or(QString());
        // An unknown message id yields "", which is not "user", so parts arriving before their
        // message.updated are passed on.
        if (m_roles.value(messageID) == u"user"_s)
            return {};
        if (partType == u"text"_s) {
            const QString partID = textAt(*part, "id"_L1).value_or(QString());
            const QJsonObject time = objectAt(*part, "time"_L1).value_or(QJsonObject());
            // A part with an end time is finished and leaves the list; otherwise it joins once,
            // keeping first-seen order.
            if (time.contains("end"_L1))
                m_openTextParts.removeAll(partID);
            else if (!m_openTextParts.contains(partID))
                m_openTextParts.append(partID);
            return {QJsonObject{{u"type"_s, u"text"_s}, {u"part"_s, *part}}};
        }
        if (partType == u"reasoning"_s)
            return {QJsonObject{{u"type"_s, u"thinking"_s}}};
        if (partType == u"tool"_s)
            return {QJsonObject{{u"type"_s, u"tool_use"_s}, {u"part"_s, *part}}};
        return {};
    }
    if (type == u"message.part.delta"_s) {
        const QString partID = textAt(properties, "partID"_L1).value_or(QString());
        const QString messageID = textAt(properties, "messageID"_L1).value_or(QString());
        if (m_roles.value(messageID) == u"user"_s)
            return {};
        // A delta for a part that no part update has named is dropped.
        const auto partType = m_partTypes.constFind(partID);
        if (partType == m_partTypes.constEnd())
            return {};
        if (*partType == u"reasoning"_s)
            return {QJsonObject{{u"type"_s, u"thinking"_s}}};
        const auto delta = textAt(properties, "delta"_L1);
        // Only string deltas to the "text" field of a text part pass; the delta also reopens its
        // part, so a later retry withdraws it.
        if (*partType == u"text"_s && textAt(properties, "field"_L1) == u"text"_s && delta) {
            if (!m_openTextParts.contains(partID))
                m_openTextParts.append(partID);
            return {QJsonObject{{u"type"_s, u"text_delta"_s}, {u"part_id"_s, partID}, {u"delta"_s, *delta}}};
        }
        return {};
    }
    if (type == u"session.error"_s) {
        // Without an "error" key, the record carries a fixed text as its error value.
        return {errorRecord(properties.contains("error"_L1) ? properties.value("error"_L1) : QJsonValue(u"OpenCode failed"_s))};
    }
    if (type == u"session.status"_s) {
        const auto status = objectAt(properties, "status"_L1);
        if (!status)
            return {};
        const QString statusType = textAt(*status, "type"_L1).value_or(QString());
        if (statusType == u"busy"_s)
            return {phaseRecord(u"Thinking"_s)};
        if (statusType == u"retry"_s) {
            // The request is sent again: the parts it left unfinished are never finished.
            QList<QJsonObject> records;
            // std::exchange empties the list while the loop walks its old contents, so a later
            // retry withdraws only parts opened since this one.
            for (const QString& partID : std::exchange(m_openTextParts, {}))
                records.append(QJsonObject{{u"type"_s, u"text_withdrawn"_s}, {u"part_id"_s, partID}});
            records.append(phaseRecord(u"Provider retrying"_s));
            return records;
        }
        return {};
    }
    if (type == u"session.compacted"_s)
        return {phaseRecord(u"Conversation compacted"_s)};
    if (type == u"permission.asked"_s)
        return {phaseRecord(u"Approving tool permission"_s)};
    if (type == u"question.asked"_s)
        return {phaseRecord(u"Waiting for your answer in OpenCode"_s)};
    return {};
}

} // namespace pindrel
