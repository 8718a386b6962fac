/*
 * Turns a configured harness process into its spawn description: paths in the file-system
 * encoding, arguments as UTF-8, and standard output and standard error always captured.
 */
#include "harness/HarnessProcess.h"

#include <QFile>

namespace pindrel {

SubprocessSpec HarnessProcess::subprocessSpec() const
{
    SubprocessSpec spec;
    spec.executable = QFile::encodeName(executable).toStdString();
    for (const QString& argument : arguments)
        spec.arguments.push_back(argument.toStdString());
    // An unset working folder or environment stays unset in the spec.
    if (workingDirectory)
        spec.workingDirectory = QFile::encodeName(*workingDirectory).toStdString();
    if (environment)
        spec.environment = environmentEntries(*environment);
    // The spec carries only whether a stdin pipe is wanted, not the bytes themselves.
    spec.pipeStdin = standardInput.has_value();
    spec.captureStdout = true;
    spec.captureStderr = true;
    return spec;
}

} // namespace pindrel
