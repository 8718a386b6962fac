#pragma once

#include "platform/SystemError.h"

#include <QString>

#include <expected>
#include <optional>

namespace pindrel {

// "$XDG_DATA_HOME/Pindrel" (default "~/.local/share/Pindrel") without creating anything. Fails when
// that path, as the environment gives it, is not valid UTF-8: the program holds paths as text, and
// the nearest text (with U+FFFD in place of the bad bytes) names another folder, in which everything
// would silently be kept instead.
std::expected<QString, SystemError> defaultSupportFolder();

// The same path as text, unchecked (bad bytes become U+FFFD); the program's entry refuses to start
// when defaultSupportFolder() fails, so past it the two agree.
QString defaultSupportFolderPath();

// The folder where Pindrel keeps its data: `override` when given, else defaultSupportFolder(). It is
// created when missing and made owner-only (0700).
std::expected<QString, SystemError> resolveSupportFolder(const std::optional<QString>& override = std::nullopt);

} // namespace pindrel
