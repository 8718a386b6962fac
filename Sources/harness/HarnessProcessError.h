#pragma once

#include "harness/HarnessRunnerError.h"

#include <QString>

#include <expected>
#include <variant>

namespace pindrel {

// A file-system failure while a run's folders and configuration are prepared. The runner passes it
// to its caller unchanged, so the user sees what failed, on which path, and why.
struct FileSystemError {
    QString description; // e.g. "Could not create the folder "/x/y": Permission denied"
    int code = 0;        // the errno value, 0 when there is none

    // `action` names what was tried ("Could not read"), `path` where.
    static FileSystemError fromErrno(const QString& action, const QString& path, int code);
    QString message() const { return description; }
    bool operator==(const FileSystemError&) const = default;
};

// Why a harness process could not be built: the runner's own error (a missing executable, a model
// that is required, a launch failure) or a file-system error.
using HarnessProcessError = std::variant<HarnessRunnerError, FileSystemError>;

QString errorMessage(const HarnessProcessError& error);

// Creates `path` and its missing parents (like mkdir -p); an existing folder is fine.
std::expected<void, FileSystemError> createFolder(const QString& path);

} // namespace pindrel
