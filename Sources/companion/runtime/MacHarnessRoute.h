#pragma once

#include "companion/runtime/CompanionExecutionError.h"
#include "common/HarnessKind.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

namespace pindrel {

class HarnessRunner;

// Which harness of this machine runs a remote client's agent request, and with which of its models
// (none: the harness's configured default).
struct MacHarnessRoute {
    HarnessKind harness = HarnessKind::pi;
    std::optional<QString> modelID;

    // The two automatic model ids remote clients may name.
    static inline const QString agentAuto = QStringLiteral("p-agent-auto");
    static inline const QString inferenceAuto = QStringLiteral("o-vrane-auto");

    // The stable public id: "p-agent-" and the first 16 bytes, in lower-case hexadecimal, of the
    // SHA-256 of "<harness>|<model id>" ("harness-default" without a model id). The same on every
    // run and every machine.
    QString id() const;

    // {"harness": raw value, "modelID": text}; "modelID" is left out without a model id.
    QJsonObject toJSON() const;
    // Reads that form: a missing or null "modelID" gives no model id; a "harness" that is not a raw
    // value (or a "modelID" that is neither text nor null) gives nothing.
    static std::optional<MacHarnessRoute> fromJSON(const QJsonValue& value);

    // Turns a client's model text into a route, refusing what it must not run:
    // - invalid("invalid_model"): empty, longer than 2,048 user-perceived characters, holding a
    //   control or format character (a tab, a line feed, a zero-width joiner), naming a harness with
    //   an empty model ("pi/"), or a model id that begins with "-" (the harness would read it as an
    //   option of its own command line);
    // - invalid("model_not_exposed"): no harness of that exact raw value, or Ollama;
    // - unavailable(): the harness is not installed.
    // "p-agent-auto" and "o-vrane-auto" choose the pinned route when one is given (and its harness
    // is installed), else the first installed harness other than Ollama. A route id of an installed
    // harness without a model names that route. Reads the runner's installed harnesses once.
    static std::expected<MacHarnessRoute, CompanionExecutionError>
    resolve(const QString& text, const HarnessRunner& runner, const std::optional<MacHarnessRoute>& pinned = std::nullopt);

    bool operator==(const MacHarnessRoute&) const = default;
};

// Whether any code point of `text` is a control (Cc) or format (Cf) character.
bool containsControlCharacter(const QString& text);

} // namespace pindrel
