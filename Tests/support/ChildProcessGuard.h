#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace pindrel::test {

// Makes this process the subreaper of every process its tests start (orphaned grandchildren are
// re-parented here, not to init) and adds a check after every test: a child still running after a
// short grace fails the test and is killed; exited children are reaped.
void installChildProcessGuard();

// The live (not zombie) children of this process.
std::vector<pid_t> liveChildren();

// Waits up to `timeout` until this process has no live children; true when none are left.
bool waitForNoLiveChildren(std::chrono::milliseconds timeout);

// True when `pid` names a process that exists and is not a zombie.
bool processIsLive(pid_t pid);

} // namespace pindrel::test
