#pragma once

#include "harness/HarnessRunnerError.h"
#include "platform/SystemError.h"

#include <QString>

#include <expected>
#include <variant>

namespace pindrel {

// Why a harness process could not be built: the runner's own error (a missing executable, a model
// that is required, a launch failure) or a file-system error.
using HarnessProcessError = std::variant<HarnessRunnerError, SystemError>;

QString errorMessage(const HarnessProcessError& error);

} // namespace pindrel
