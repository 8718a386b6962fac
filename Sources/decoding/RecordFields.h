#pragma once

// Lenient reading of harness records, shared by the stream decoder's record readers: a value of an
// unexpected type counts as a missing one, and nothing here fails.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>

#include <cmath>
#include <limits>
#include <optional>

namespace pindrel::records {

using namespace Qt::StringLiterals;

inline std::optional<QString> textAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

inline std::optional<QJsonObject> objectAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isObject())
        return value.toObject();
    return std::nullopt;
}

// Whatever is stored under the key, null included; nothing when the key is missing.
inline std::optional<QJsonValue> valueAt(const QJsonObject& object, QLatin1StringView key)
{
    QJsonValue value = object.value(key);
    if (value.isUndefined())
        return std::nullopt;
    return value;
}

inline bool isPresent(const QJsonObject& object, QLatin1StringView key)
{
    return !object.value(key).isUndefined();
}

// Only the JSON literal true counts; 1, "true" and the like do not.
inline bool isTrue(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

// An array whose elements are all objects (an empty array qualifies).
inline std::optional<QJsonArray> blockList(const std::optional<QJsonValue>& value)
{
    if (!value || !value->isArray())
        return std::nullopt;
    QJsonArray array = value->toArray();
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

// A number with a whole value, however it was written (2 and 2.0 alike).
inline std::optional<double> wholeNumberAt(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    return number;
}

// The decimal digits of a whole number, exact also beyond the precision of a double when the JSON
// held an integer.
inline QString wholeNumberText(const QJsonValue& value, double number)
{
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    const qint64 integer = value.toInteger(sentinel);
    if (integer != sentinel || number == double(sentinel))
        return QString::number(integer);
    return QString::number(number, 'f', 0);
}

// The text of a content value: a text as it is, or the joined "text" of every {"type":"text"} block of
// a block list; nullopt for anything else.
inline std::optional<QString> contentText(const std::optional<QJsonValue>& value)
{
    if (!value)
        return std::nullopt;
    if (value->isString())
        return value->toString();
    const auto blocks = blockList(value);
    if (!blocks)
        return std::nullopt;
    QString text;
    for (const QJsonValue& element : *blocks) {
        const QJsonObject block = element.toObject();
        if (textAt(block, "type"_L1) == u"text"_s) {
            if (auto part = textAt(block, "text"_L1))
                text += *part;
        }
    }
    return text;
}

} // namespace pindrel::records
