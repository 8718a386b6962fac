#pragma once

#include "platform/SandboxProfileGrammar.h"

#include <string>

namespace pindrel::sandbox {

// Runs the helper again inside a mount and process namespace made by bubblewrap (`bwrap`): the whole
// file system read-only, each existing writable path of `rule` (reached without links, see
// openWritablePath) bound writable at its own place, fresh /dev and /proc, the network shared. The
// command there is this helper with `insideFlag` before `arguments` ("-p", PROFILE, EXECUTABLE,
// ARGUMENTS..., null-terminated). The namespace's first process ends with the program, and every
// process left in it then ends too; it also ends when the caller of the helper dies.
// Returns only when the namespace cannot be had, with the reason; nothing has been run then.
std::string runInNamespace(const std::string& bwrap, const SandboxWriteRule& rule, const char* insideFlag,
                           char** arguments);

} // namespace pindrel::sandbox
