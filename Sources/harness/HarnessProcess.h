#pragma once

#include "harness/HarnessEnvironment.h"
#include "platform/Subprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace pindrel {

// A harness child process, configured and not yet started. Arguments are handed to the program as a
// list, never through a shell.
struct HarnessProcess {
    QString executable;
    QStringList arguments; // after argv[0]
    // The folder the process runs in; nullopt runs it in the application's own.
    std::optional<QString> workingDirectory;
    // The complete environment; nullopt lets the process inherit the application's.
    std::optional<EnvironmentMap> environment;
    // Bytes to write to the process's standard input, which is then closed; nullopt connects standard
    // input to the null device. Write them from a thread that does not also have to drain the
    // process's output, since a large input can fill the pipe before the process reads it.
    std::optional<QByteArray> standardInput;

    // The spawn description, with standard output and standard error captured.
    SubprocessSpec subprocessSpec() const;

    bool operator==(const HarnessProcess&) const = default;
};

} // namespace pindrel
