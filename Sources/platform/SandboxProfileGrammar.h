#pragma once

// Plain C++ only: this file is also compiled into the pindrel-sandbox helper, which links no Qt.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel {

// What a sandbox profile allows: file writes at or below each of `subpaths` and to each of the exact
// `literals`; every other file write is denied. Reading, running programs and the network are free.
struct SandboxWriteRule {
    std::vector<std::string> subpaths;
    std::vector<std::string> literals;

    bool operator==(const SandboxWriteRule&) const = default;
};

// Reads the one form of profile that sandboxProfile() writes:
//   (version 1) (allow default) (deny file-write* (require-all C ...))
// where each C is (require-not (subpath "PATH")) or (require-not (literal "PATH")), strings escape only
// backslash and double quote with a backslash, and paths are absolute. Blanks between tokens are
// free. Anything else is rejected with a one-line reason, so that a profile whose meaning is not
// exactly known is never enforced half-way.
std::expected<SandboxWriteRule, std::string> parseSandboxProfile(std::string_view text);

} // namespace pindrel
