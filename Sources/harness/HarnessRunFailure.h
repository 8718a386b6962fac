#pragma once

#include "harness/HarnessProcessError.h"
#include "harness/HarnessRunnerError.h"
#include "workspace/WorkspaceWriterCoordinator.h"

#include <QString>

#include <variant>

namespace pindrel {

// Why a turn failed: a HarnessRunnerError, or the unchanged error of a component the runner called
// before anything was launched (a refused workspace lease, a file-system failure while the run's
// folders and configuration were prepared). Callers recognise a turn stopped by the user with
// isCancelled() and show message() for everything else.
struct HarnessRunFailure {
    std::variant<HarnessRunnerError, SystemError, WorkspaceWriterCoordinator::WriterError> error;

    HarnessRunFailure(HarnessRunnerError e) : error(std::move(e)) {}
    HarnessRunFailure(SystemError e) : error(std::move(e)) {}
    HarnessRunFailure(WorkspaceWriterCoordinator::WriterError e) : error(std::move(e)) {}
    HarnessRunFailure(const HarnessProcessError& e)
    {
        std::visit([this](const auto& inner) { error = inner; }, e);
    }

    QString message() const
    {
        return std::visit([](const auto& inner) { return inner.message(); }, error);
    }
    // The runner's own error, or null when a component's error was passed on.
    const HarnessRunnerError* runnerError() const { return std::get_if<HarnessRunnerError>(&error); }
    bool isCancelled() const { return runnerError() && runnerError()->isCancelled(); }
};

} // namespace pindrel
