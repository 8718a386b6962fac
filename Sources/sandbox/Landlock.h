#pragma once

#include "platform/SandboxProfileGrammar.h"

#include <expected>
#include <string>

namespace pindrel::sandbox {

// Confines this process and every program it runs afterwards with Linux Landlock so that file
// writes (every write right the running kernel knows: writing, truncating, removing, creating,
// linking and renaming) succeed only at or below the rule's subpaths and at its literal paths.
// Reading, running programs and the network stay free. Paths that do not exist are skipped, since a
// rule can only attach to an existing file, and so are paths reached through a symbolic link (see
// openWritablePath). Also sets no_new_privs. On failure nothing has been
// restricted and the reason is returned: the caller must not run anything then.
std::expected<void, std::string> confineWrites(const SandboxWriteRule& rule);

} // namespace pindrel::sandbox
