#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <expected>
#include <optional>

namespace pindrel {

// Where one tool call of an agent stands. The raw value is the stored and transmitted text.
enum class HarnessToolStatus {
    running,
    completed,
    failed,
    stopped, // set by the application for calls left running when the user stops a turn
};

namespace HarnessToolStatuses {

QString rawValue(HarnessToolStatus status);
// Exactly "running", "completed", "failed" or "stopped"; nullopt for any other text.
std::optional<HarnessToolStatus> fromRaw(const QString& raw);

} // namespace HarnessToolStatuses

// One tool call of an agent (a shell command, a file edit, a search), as shown in the live run card and
// kept with the finished chat message. Its identity in lists is `id`; equality and hashing take every
// field, so two states of the same call are different values.
//
// Nothing here shortens a field: the length limits on `detail` and `output` are applied only where the
// stream decoder merges an update, so an activity read back from storage keeps whatever it holds.
struct HarnessToolActivity {
    using Status = HarnessToolStatus;

    QString id;                       // fixed once created; updates with the same id describe the same call
    QString name;                     // "Tool" stands for a name the harness has not (yet) given
    Status status = Status::running;
    std::optional<QString> detail;    // one line: the command, path, query or description
    std::optional<QString> output;    // the tool's output or error text
    std::optional<QString> arguments; // the tool's input object as compact JSON text

    bool operator==(const HarnessToolActivity&) const = default;

    // {"id", "name", "status"} always; "detail", "output" and "arguments" only when they hold a value.
    QJsonObject toJson() const;
    // "id", "name" and "status" are required texts and "status" must be one of the four status texts;
    // the optional keys may be missing or null. Anything else fails with a description of the problem.
    static std::expected<HarnessToolActivity, QString> fromJson(const QJsonValue& json);
};

size_t qHash(const HarnessToolActivity& activity, size_t seed = 0) noexcept;

} // namespace pindrel
