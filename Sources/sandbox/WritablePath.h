#pragma once

#include <string>

namespace pindrel::sandbox {

// Opens a writable path of a profile (O_PATH, with `flags` added) without following a symbolic link
// at any of its components. A path reached through a link is not granted under that spelling: the
// profile also lists the path with its links resolved, as they were when the app checked them, and a
// link that appeared since (swapped in by a run) leads nowhere. Returns the descriptor, or -1 with
// errno set (ELOOP for a link on the way).
int openWritablePath(const std::string& path, int flags);

} // namespace pindrel::sandbox
