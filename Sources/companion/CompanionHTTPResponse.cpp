#include "companion/CompanionHTTPResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace pindrel {

namespace {

bool isWellFormed(const QString& text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= size || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// Whether Qt would write the value as it is: it writes non-finite numbers as null and mangles
// unpaired surrogates, where the answer must instead be "{}".
bool isWritable(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::Double:
        return std::isfinite(value.toDouble());
    case QJsonValue::String:
        return isWellFormed(value.toString());
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            if (!isWritable(element))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!isWellFormed(it.key()) || !isWritable(it.value()))
                return false;
        }
        return true;
    }
    case QJsonValue::Null:
    case QJsonValue::Bool:
        return true;
    }
    return false;
}

} // namespace

QByteArray CompanionHTTPResponse::jsonText(const QJsonValue& value)
{
    if (!isWritable(value))
        return QByteArrayLiteral("{}");
    QByteArray text;
    if (value.isObject()) {
        text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    } else if (value.isArray()) {
        text = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    } else {
        // A document holds only an object or an array: write the fragment as the one element of an
        // array and take the brackets off.
        text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        text = text.mid(1, text.size() - 2);
    }
    // Outside strings JSON text has no "/", so every one found is inside a string.
    text.replace('/', QByteArrayLiteral("\\/"));
    return text;
}

CompanionHTTPResponse CompanionHTTPResponse::json(int status, const QJsonValue& value)
{
    return {status,
            {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
             {QStringLiteral("Cache-Control"), QStringLiteral("no-store")}},
            QString::fromUtf8(jsonText(value)),
            std::nullopt};
}

} // namespace pindrel
