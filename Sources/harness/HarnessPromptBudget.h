#pragma once

#include "common/HarnessKind.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace pindrel {

// What a prompt may cost in the one command-line argument that carries it to a harness. Linux caps a
// single argument (HarnessProcessBuilder::maximumArgumentBytes), so a prompt built from a long
// conversation keeps only its newest whole messages that fit:
//
//     const HarnessPromptBudget budget(route.harness, route.modelID);
//     const QString tail = u"\n\nUser: "_s + text;
//     const qsizetype first = budget.firstThatFits(entries, u"\n\n", budget.bytes() - budget.cost(tail));
//     // entries[first ...] joined by "\n\n", then the tail
//
// Counts are in bytes of the argument: UTF-8, or for Ollama (whose prompt travels inside the JSON
// request body handed to curl) the size once JSON-escaped. They never undercount.
class HarnessPromptBudget {
public:
    HarnessPromptBudget(HarnessKind harness, std::optional<QString> modelID);

    // The bytes left for the prompt in its argument: the limit less what the process builder puts
    // beside the prompt in the same argument (an option name, or Ollama's request body around it).
    qsizetype bytes() const;

    // What `text` costs in the argument.
    qsizetype cost(QStringView text) const;

    // The index of the oldest of the newest whole entries of `entries` (oldest first) that fit in
    // `room` bytes when joined by `separator`: entries.size() when not even the newest fits. An
    // entry that does not fit ends the count, so the kept entries are always consecutive.
    qsizetype firstThatFits(const QStringList& entries, QStringView separator, qsizetype room) const;

    // The size of `text` as UTF-8 (a lone surrogate counts three, as its replacement does).
    static qsizetype utf8Bytes(QStringView text);
    // The size of `text` inside a JSON string as Qt writes it (control characters and lone surrogates
    // as \uXXXX at the most, '"' and '\' with a backslash, everything else as UTF-8).
    static qsizetype jsonStringBytes(QStringView text);

private:
    HarnessKind m_harness;
    std::optional<QString> m_modelID;
};

} // namespace pindrel
