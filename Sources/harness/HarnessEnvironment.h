#pragma once

#include <QMap>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace pindrel {

// A complete process environment: variable name to value.
using EnvironmentMap = QMap<QString, QString>;

// This process's own environment, read anew on each call.
EnvironmentMap applicationEnvironment();

// The "KEY=value" form a child process takes.
std::vector<std::string> environmentEntries(const EnvironmentMap& environment);

// Where Homebrew on Linux installs programs; harness executables are looked for there first.
inline constexpr const char* homebrewBinFolder = "/home/linuxbrew/.linuxbrew/bin";

// The environment of sandboxed harness processes: the application's environment with PATH set to
// the package-manager folder, "/usr/local/bin", "<home>/.local/bin", "/usr/bin", "/bin", then the
// application's own PATH when it has one. Built anew on each call.
EnvironmentMap harnessEnvironment(const EnvironmentMap& application, const QString& homeFolder);
EnvironmentMap harnessEnvironment();

namespace HarnessKinds {

// The environment of the model catalog's listing processes (and of a server process that carries no
// environment of its own): PATH is "<home>/.local/bin", "<home>/.opencode/bin", the package-manager
// folder, "/usr/local/bin", then the application's PATH or "/usr/bin:/bin" when it has none.
EnvironmentMap processEnvironment(const EnvironmentMap& application, const QString& homeFolder);
EnvironmentMap processEnvironment();

} // namespace HarnessKinds

} // namespace pindrel
