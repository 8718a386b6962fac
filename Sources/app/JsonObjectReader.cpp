/*
 * Implements a JSON record reader that records only its first problem. The constructor accepts
 * only an object. Every typed read goes through present, which returns undefined once an error
 * exists or the key is missing, so each read after a failure yields an empty value without adding
 * errors. Required reads report a missing key, optional reads treat null like absence, and a
 * present value of the wrong JSON type fails through wrongType.
 */
#include "app/JsonObjectReader.h"

#include "app/UuidText.h"

namespace pindrel {

JsonObjectReader::JsonObjectReader(const QJsonValue& value, QString what)
    : m_what(std::move(what))
{
    // A non-object leaves m_object empty and fails at once, so every later read returns empty.
    if (value.isObject())
        m_object = value.toObject();
    else
        fail(QStringLiteral("is not a JSON object"));
}

void JsonObjectReader::fail(const QString& problem)
{
    // Only the first problem is kept. With what "chat" and problem "has no "id"" the text is "The
    // chat has no "id".".
    if (!m_error)
        m_error = QStringLiteral("The %1 %2.").arg(m_what, problem);
}

void JsonObjectReader::wrongType(const QString& key, const char* expected)
{
    fail(QStringLiteral("has a \"%1\" that is not %2").arg(key, QLatin1String(expected)));
}

QJsonValue JsonObjectReader::present(const QString& key, bool required)
{
    if (m_error)
        return QJsonValue(QJsonValue::Undefined);
    const QJsonValue value = m_object.value(key);
    // A required key holding null is not undefined, so it passes here and fails later as the wrong
    // type.
    if (required && value.isUndefined()) {
        fail(QStringLiteral("has no \"%1\"").arg(key));
        return QJsonValue(QJsonValue::Undefined);
    }
    if (!required && value.isNull())
        return QJsonValue(QJsonValue::Undefined);
    return value;
}

QString JsonObjectReader::requiredString(const QString& key)
{
    const QJsonValue value = present(key, true);
    if (value.isUndefined())
        return {};
    if (!value.isString()) {
        wrongType(key, "a text");
        return {};
    }
    return value.toString();
}

std::optional<QString> JsonObjectReader::optionalString(const QString& key)
{
    const QJsonValue value = present(key, false);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isString()) {
        wrongType(key, "a text");
        return std::nullopt;
    }
    return value.toString();
}

Timestamp JsonObjectReader::requiredTimestamp(const QString& key)
{
    const QJsonValue value = present(key, true);
    if (value.isUndefined())
        return {};
    if (!value.isDouble()) {
        wrongType(key, "a number");
        return {};
    }
    // The number is taken as seconds since the reference date, the same form the records write for
    // createdAt.
    return Timestamp{value.toDouble()};
}

std::optional<double> JsonObjectReader::optionalNumber(const QString& key)
{
    const QJsonValue value = present(key, false);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isDouble()) {
        wrongType(key, "a number");
        return std::nullopt;
    }
    return value.toDouble();
}

std::optional<bool> JsonObjectReader::optionalBool(const QString& key)
{
    const QJsonValue value = present(key, false);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isBool()) {
        wrongType(key, "true or false");
        return std::nullopt;
    }
    return value.toBool();
}

QUuid JsonObjectReader::requiredUuid(const QString& key)
{
    const QString text = requiredString(key);
    // Also true when an earlier read had already failed, since requiredString then returns empty.
    if (!ok())
        return {};
    const auto id = parseUuidText(text);
    if (!id) {
        wrongType(key, "a UUID");
        return {};
    }
    return *id;
}

std::optional<QUuid> JsonObjectReader::optionalUuid(const QString& key)
{
    const auto text = optionalString(key);
    if (!text)
        return std::nullopt;
    const auto id = parseUuidText(*text);
    // A malformed text fails the reader and returns the empty parse result.
    if (!id)
        wrongType(key, "a UUID");
    return id;
}

QJsonArray JsonObjectReader::requiredArray(const QString& key)
{
    const QJsonValue value = present(key, true);
    if (value.isUndefined())
        return {};
    if (!value.isArray()) {
        wrongType(key, "an array");
        return {};
    }
    return value.toArray();
}

std::optional<QJsonArray> JsonObjectReader::optionalArray(const QString& key)
{
    const QJsonValue value = present(key, false);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isArray()) {
        wrongType(key, "an array");
        return std::nullopt;
    }
    return value.toArray();
}

std::optional<QStringList> JsonObjectReader::optionalStringArray(const QString& key)
{
    const auto array = optionalArray(key);
    if (!array)
        return std::nullopt;
    QStringList list;
    list.reserve(array->size());
    // The first non-text element fails the whole list: ["a", 1] gives none and the error "is not
    // an array of texts".
    for (const QJsonValue& element : *array) {
        if (!element.isString()) {
            wrongType(key, "an array of texts");
            return std::nullopt;
        }
        list.append(element.toString());
    }
    return list;
}

std::optional<QJsonObject> JsonObjectReader::optionalStringMap(const QString& key)
{
    const QJsonValue value = present(key, false);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isObject()) {
        wrongType(key, "an object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    // Every value is checked before the object is returned, so callers can read each value as
    // text.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            wrongType(key, "an object of texts");
            return std::nullopt;
        }
    }
    return object;
}

} // namespace pindrel
