#include "harness/HarnessProcess.h"

#include <QFile>

namespace pindrel {

SubprocessSpec HarnessProcess::subprocessSpec() const
{
    SubprocessSpec spec;
    spec.executable = QFile::encodeName(executable).toStdString();
    for (const QString& argument : arguments)
        spec.arguments.push_back(argument.toStdString());
    if (workingDirectory)
        spec.workingDirectory = QFile::encodeName(*workingDirectory).toStdString();
    if (environment) {
        std::vector<std::string> entries;
        for (auto it = environment->constBegin(); it != environment->constEnd(); ++it)
            entries.push_back((it.key() + QLatin1Char('=') + it.value()).toStdString());
        spec.environment = std::move(entries);
    }
    spec.pipeStdin = standardInput.has_value();
    spec.captureStdout = true;
    spec.captureStderr = true;
    return spec;
}

} // namespace pindrel
