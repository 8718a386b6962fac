#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace pindrel {

// What a successful run hands back.
struct HarnessRunResult {
    QString text;                           // the whole answer text
    std::optional<QString> nativeSessionID; // the harness's own session id, to resume next turn
    QString stderrText;                     // the harness's standard error output
    int32_t exitCode = 0;
    QString reasoning;                      // the whole reasoning text

    bool operator==(const HarnessRunResult&) const = default;
};

} // namespace pindrel
