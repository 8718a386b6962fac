#pragma once

#include "app/Timestamp.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace pindrel {

// Reads the fields of one JSON object of the state file with the file's rules: a required key must
// be present with the right JSON type; an optional key may be absent or null; unknown keys are
// ignored. The first problem is kept and every later read returns an empty value, so a record reads
// all its fields and then checks ok() once.
class JsonObjectReader {
public:
    // `what` names the record in the error text ("chat", "message").
    JsonObjectReader(const QJsonValue& value, QString what);

    bool ok() const { return !m_error; }
    const QString& error() const { return *m_error; }
    void fail(const QString& problem);

    QString requiredString(const QString& key);
    std::optional<QString> optionalString(const QString& key);
    Timestamp requiredTimestamp(const QString& key);
    std::optional<double> optionalNumber(const QString& key);
    std::optional<bool> optionalBool(const QString& key);
    // The strict 36-character form, either letter case.
    QUuid requiredUuid(const QString& key);
    std::optional<QUuid> optionalUuid(const QString& key);
    QJsonArray requiredArray(const QString& key);
    std::optional<QJsonArray> optionalArray(const QString& key);
    std::optional<QStringList> optionalStringArray(const QString& key);
    // An object whose every value is a text.
    std::optional<QJsonObject> optionalStringMap(const QString& key);

private:
    // The value under `key`, or undefined after a failure or when absent/null.
    QJsonValue present(const QString& key, bool required);
    void wrongType(const QString& key, const char* expected);

    QJsonObject m_object;
    QString m_what;
    std::optional<QString> m_error;
};

} // namespace pindrel
