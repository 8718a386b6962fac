#pragma once

#include "harness/HarnessRunnerError.h"
#include "platform/FileSystemError.h"

#include <QString>

#include <expected>
#include <variant>

namespace pindrel {


// Why a harness process could not be built: the runner's own error (a missing executable, a model
// that is required, a launch failure) or a file-system error.
using HarnessProcessError = std::variant<HarnessRunnerError, FileSystemError>;

QString errorMessage(const HarnessProcessError& error);

// Creates `path` and its missing parents (like mkdir -p); an existing folder is fine.
std::expected<void, FileSystemError> createFolder(const QString& path);

} // namespace pindrel
