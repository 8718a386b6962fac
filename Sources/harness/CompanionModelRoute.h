#pragma once

#include "common/HarnessKind.h"

#include <QString>

#include <expected>
#include <optional>

namespace pindrel {

// The harness and model a remote client's model string names: the inverse of AIModelOption::routeID.
struct CompanionModelRoute {
    HarnessKind harness = HarnessKind::pi;
    std::optional<QString> modelID;

    // A model string that names no harness. Nothing falls back to a default.
    struct InvalidModelRoute {
        QString message() const;
        bool operator==(const InvalidModelRoute&) const = default;
    };

    // Maps a model string (trimmed; absent counts as empty) to its route: empty and "o-vrane-auto"
    // go to Pi's default, a harness name to that harness's default model, "<harness>/<model>" to that
    // model.
    static std::expected<CompanionModelRoute, InvalidModelRoute> resolve(const std::optional<QString>& model);

    bool operator==(const CompanionModelRoute&) const = default;
};

} // namespace pindrel
