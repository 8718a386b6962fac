#pragma once

#include "platform/Subprocess.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

namespace pindrel {

// The ids of every descendant of `pid`, deepest first: for a process with children A and B, where A
// has a child C, the list is C, A, B. Children are listed in ascending id order, as `pgrep -P` prints
// them; they are read from /proc (each thread's "children" file).
std::vector<pid_t> descendantProcessIDs(pid_t pid);

// Stops `process` together with every process descended from it. The tree is first frozen with SIGSTOP,
// each process before its children are read, so that none can start a child the listing misses; then
// every member, deepest first, and the process itself get SIGTERM, and are continued. Once `grace` has
// passed, the tree is frozen and listed again (to find what was started while SIGTERM was handled) and
// everything found gets SIGKILL. The other members of the process's own process group count as
// descendants too (a descendant whose parent exited first has left the tree but not the group). Each
// is signalled through a pidfd opened when it was found, so a process id that is reused during the
// grace period is never hit. Safe from any thread, repeatedly, and for a process that has already
// exited (then it does nothing).
void terminateProcessTree(const std::shared_ptr<Subprocess>& process,
                          std::chrono::milliseconds grace = std::chrono::seconds(2));

} // namespace pindrel
