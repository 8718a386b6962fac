#pragma once

#include "platform/SystemError.h"

#include <QString>

#include <expected>
#include <optional>

namespace pindrel {

// The folder where Pindrel keeps its data: `override` when given, else "$XDG_DATA_HOME/Pindrel"
// (default "~/.local/share/Pindrel"). It is created when missing and made owner-only (0700).
std::expected<QString, SystemError> resolveSupportFolder(const std::optional<QString>& override = std::nullopt);

// "$XDG_DATA_HOME/Pindrel" without creating anything.
QString defaultSupportFolderPath();

} // namespace pindrel
