/*
 * Turns tool statuses into their raw names and back through one table whose positions are the
 * enum's integer values. It also writes a tool activity as a JSON object and reads it back with
 * checks, and hashes every field. fromJson() stops at the first field that fails and returns a
 * message naming it, so a caller gets either a complete activity or one reason.
 */
#include "decoding/HarnessToolActivity.h"

#include <array>

namespace pindrel {

namespace HarnessToolStatuses {

namespace {
// The position of each name is the integer value of its status: rawValue() indexes by it and
// fromRaw() casts the index back, so reordering this table changes the meaning of stored statuses.
constexpr std::array<const char*, 4> rawValues = {"running", "completed", "failed", "stopped"};
}

QString rawValue(HarnessToolStatus status)
{
    return QString::fromLatin1(rawValues[static_cast<size_t>(status)]);
}

// The comparison is exact and case-sensitive, so "Running" or an empty string yields nothing.
std::optional<HarnessToolStatus> fromRaw(const QString& raw)
{
    for (size_t i = 0; i < rawValues.size(); ++i) {
        if (raw == QLatin1String(rawValues[i]))
            return static_cast<HarnessToolStatus>(i);
    }
    return std::nullopt;
}

} // namespace HarnessToolStatuses

// Absent optional fields are left out of the object instead of being written as null; fromJson()
// treats a missing key and null alike, so the round trip keeps them absent.
QJsonObject HarnessToolActivity::toJson() const
{
    QJsonObject json{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("status"), HarnessToolStatuses::rawValue(status)},
    };
    if (detail)
        json.insert(QStringLiteral("detail"), *detail);
    if (output)
        json.insert(QStringLiteral("output"), *output);
    if (arguments)
        json.insert(QStringLiteral("arguments"), *arguments);
    return json;
}

std::expected<HarnessToolActivity, QString> HarnessToolActivity::fromJson(const QJsonValue& json)
{
    if (!json.isObject())
        return std::unexpected(QStringLiteral("A tool activity must be a JSON object."));
    const QJsonObject object = json.toObject();

    // A missing key and a value of the wrong type give different messages, so the caller can tell
    // which one happened.
    auto required = [&](const QString& key) -> std::expected<QString, QString> {
        const QJsonValue value = object.value(key);
        if (value.isUndefined())
            return std::unexpected(QStringLiteral("The tool activity has no \"%1\".").arg(key));
        if (!value.isString())
            return std::unexpected(QStringLiteral("The tool activity's \"%1\" is not a text.").arg(key));
        return value.toString();
    };
    // A null counts as absent, but any other non-string value, such as a number for "detail",
    // fails the whole read.
    auto optional = [&](const QString& key) -> std::expected<std::optional<QString>, QString> {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::optional<QString>();
        if (!value.isString())
            return std::unexpected(QStringLiteral("The tool activity's \"%1\" is not a text.").arg(key));
        return std::optional<QString>(value.toString());
    };

    HarnessToolActivity activity;
    // The checks run in the order id, name, status, and only the first failure is reported.
    const auto id = required(QStringLiteral("id"));
    if (!id)
        return std::unexpected(id.error());
    const auto name = required(QStringLiteral("name"));
    if (!name)
        return std::unexpected(name.error());
    const auto statusText = required(QStringLiteral("status"));
    if (!statusText)
        return std::unexpected(statusText.error());
    const auto status = HarnessToolStatuses::fromRaw(*statusText);
    if (!status)
        return std::unexpected(QStringLiteral("\"%1\" is not a tool status.").arg(*statusText));
    activity.id = *id;
    activity.name = *name;
    activity.status = *status;

    // Each pair points at a field of `activity`, so the loop fills it in place and returns at the
    // first field that is not a text.
    for (auto [key, field] : {std::pair{QStringLiteral("detail"), &activity.detail},
                              std::pair{QStringLiteral("output"), &activity.output},
                              std::pair{QStringLiteral("arguments"), &activity.arguments}}) {
        const auto value = optional(key);
        if (!value)
            return std::unexpected(value.error());
        *field = *value;
    }
    return activity;
}

// The presence flags are hashed next to the values, so an absent field and an empty text feed
// different inputs into the hash; activities with equal fields always hash equal.
size_t qHash(const HarnessToolActivity& activity, size_t seed) noexcept
{
    const QString none;
    return qHashMulti(seed, activity.id, activity.name, static_cast<int>(activity.status),
                      activity.detail.has_value(), activity.detail.value_or(none),
                      activity.output.has_value(), activity.output.value_or(none),
                      activity.arguments.has_value(), activity.arguments.value_or(none));
}

} // namespace pindrel
