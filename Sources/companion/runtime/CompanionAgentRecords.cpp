/*
 * Converts agent chat records to and from JSON: tools inside messages, messages inside sessions,
 * and the whole session list as the bytes of the store file. Each fromJSON reads every required
 * member first and returns nullopt if any one is missing or of the wrong type, so in decode a
 * single bad element anywhere rejects the entire file. Optional members (output, error, route,
 * nativeSessionID) are written only when set and read as absent when missing or null. Timestamps
 * go through integer(), which accepts only exact whole numbers.
 */
#include "companion/runtime/CompanionAgentRecords.h"

#include <QJsonDocument>

#include <cmath>

namespace pindrel {

namespace {

// A required text member.
std::optional<QString> text(const QJsonObject& object, QLatin1StringView key)
{
    // A missing key yields an undefined value, so a missing member and a wrong type both give
    // nullopt. An empty string is accepted.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// An optional text member: absent for a missing member or null; false when it holds anything else.
bool optionalText(const QJsonObject& object, QLatin1StringView key, std::optional<QString>& into)
{
    const QJsonValue value = object.value(key);
    // Reset here so that a value left over from earlier never survives.
    if (value.isUndefined() || value.isNull()) {
        into.reset();
        return true;
    }
    if (!value.isString())
        return false;
    into = value.toString();
    return true;
}

bool optionalRoute(const QJsonObject& object, std::optional<MacHarnessRoute>& into)
{
    const QJsonValue value = object.value(QLatin1StringView("route"));
    if (value.isUndefined() || value.isNull()) {
        into.reset();
        return true;
    }
    if (!value.isObject())
        return false;
    // A route that is present but refused by MacHarnessRoute::fromJSON fails the whole record.
    into = MacHarnessRoute::fromJSON(value);
    return into.has_value();
}

// A required whole number (milliseconds).
std::optional<int64_t> integer(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // JSON numbers are doubles. NaN, infinities, fractions such as 1.5 and magnitudes above 2^53
    // (such as 1e16) are refused, while 1700000000000 passes. After these checks, toInteger
    // returns the same value as its default.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.007199254740992e15)
        return std::nullopt;
    return value.toInteger(int64_t(number));
}

template <class Record>
std::optional<QList<Record>> list(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return std::nullopt;
    // An empty array gives an empty list. One invalid element rejects the whole list.
    const QJsonArray array = value.toArray();
    QList<Record> records;
    records.reserve(array.size());
    for (const QJsonValue& element : array) {
        auto record = Record::fromJSON(element);
        if (!record)
            return std::nullopt;
        records.append(std::move(*record));
    }
    return records;
}

template <class Record>
QJsonArray array(const QList<Record>& records)
{
    // Records are written in list order.
    QJsonArray array;
    for (const Record& record : records)
        array.append(record.toJSON());
    return array;
}

} // namespace

QJsonObject CompanionAgentTool::toJSON() const
{
    // The arguments are stored as a string, not as nested JSON.
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("arguments"), arguments},
                       {QStringLiteral("status"), status}};
    // A missing output is left out of the object, not written as null.
    if (output)
        object.insert(QStringLiteral("output"), *output);
    return object;
}

std::optional<CompanionAgentTool> CompanionAgentTool::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    CompanionAgentTool tool;
    auto id = text(object, QLatin1StringView("id"));
    auto name = text(object, QLatin1StringView("name"));
    auto arguments = text(object, QLatin1StringView("arguments"));
    auto status = text(object, QLatin1StringView("status"));
    // optionalText fills tool.output directly. The required members are assigned only after every
    // check has passed.
    if (!id || !name || !arguments || !status || !optionalText(object, QLatin1StringView("output"), tool.output))
        return std::nullopt;
    tool.id = *id;
    tool.name = *name;
    tool.arguments = *arguments;
    tool.status = *status;
    return tool;
}

QJsonObject CompanionAgentMessage::toJSON() const
{
    // The numbers are read back through integer(), which accepts only whole numbers up to 2^53 in
    // magnitude.
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("role"), role},
                       {QStringLiteral("created"), qint64(created)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("reasoning"), reasoning},
                       {QStringLiteral("tools"), array(tools)}};
    if (route)
        object.insert(QStringLiteral("route"), route->toJSON());
    if (error)
        object.insert(QStringLiteral("error"), *error);
    return object;
}

std::optional<CompanionAgentMessage> CompanionAgentMessage::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    CompanionAgentMessage message;
    // Qualified because inside this member function the member `text` would otherwise hide the
    // free function.
    auto id = pindrel::text(object, QLatin1StringView("id"));
    auto role = pindrel::text(object, QLatin1StringView("role"));
    auto created = integer(object, QLatin1StringView("created"));
    auto body = pindrel::text(object, QLatin1StringView("text"));
    auto reasoning = pindrel::text(object, QLatin1StringView("reasoning"));
    auto tools = list<CompanionAgentTool>(object, QLatin1StringView("tools"));
    if (!id || !role || !created || !body || !reasoning || !tools || !optionalRoute(object, message.route)
        || !optionalText(object, QLatin1StringView("error"), message.error))
        return std::nullopt;
    message.id = *id;
    message.role = *role;
    message.created = *created;
    message.text = *body;
    message.reasoning = *reasoning;
    message.tools = std::move(*tools);
    return message;
}

QJsonObject CompanionAgentSession::toJSON() const
{
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("created"), qint64(created)},
                       {QStringLiteral("updated"), qint64(updated)},
                       {QStringLiteral("messages"), array(messages)}};
    if (route)
        object.insert(QStringLiteral("route"), route->toJSON());
    if (nativeSessionID)
        object.insert(QStringLiteral("nativeSessionID"), *nativeSessionID);
    return object;
}

std::optional<CompanionAgentSession> CompanionAgentSession::fromJSON(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    CompanionAgentSession session;
    auto id = text(object, QLatin1StringView("id"));
    auto title = text(object, QLatin1StringView("title"));
    auto created = integer(object, QLatin1StringView("created"));
    auto updated = integer(object, QLatin1StringView("updated"));
    auto messages = list<CompanionAgentMessage>(object, QLatin1StringView("messages"));
    if (!id || !title || !created || !updated || !messages || !optionalRoute(object, session.route)
        || !optionalText(object, QLatin1StringView("nativeSessionID"), session.nativeSessionID))
        return std::nullopt;
    session.id = *id;
    session.title = *title;
    session.created = *created;
    session.updated = *updated;
    session.messages = std::move(*messages);
    return session;
}

QString wellFormedText(QString text)
{
    if (text.isValidUtf16())
        return text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

namespace CompanionAgentStoreFile {

QByteArray encode(const QList<CompanionAgentSession>& sessions)
{
    // The file holds one compact JSON array of sessions.
    return QJsonDocument(array(sessions)).toJson(QJsonDocument::Compact);
}

std::optional<QList<CompanionAgentSession>> decode(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A parse error or a top level that is not an array is rejected. An empty array decodes to an
    // empty list.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<CompanionAgentSession> sessions;
    // An invalid session rejects the whole file; it is not skipped.
    for (const QJsonValue& element : document.array()) {
        auto session = CompanionAgentSession::fromJSON(element);
        if (!session)
            return std::nullopt;
        sessions.append(std::move(*session));
    }
    return sessions;
}

} // namespace CompanionAgentStoreFile

} // namespace pindrel
