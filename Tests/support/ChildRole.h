#pragma once

// Parts of a test that run in a child process which the test can kill at a moment of its choosing:
// the test program is started again with PINDREL_TEST_CHILD_ROLE naming a role, and main() runs that
// role instead of the tests. A role is a plain function registered with PINDREL_CHILD_ROLE(name).

#include "platform/Subprocess.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pindrel::test {

using ChildRoleBody = int (*)(const std::vector<std::string>& arguments);

bool registerChildRole(const char* name, ChildRoleBody body);

// Called first thing in main(): when this process was started for a role, runs it and returns its
// exit code; nullopt otherwise.
std::optional<int> runChildRoleIfAsked(int argc, char** argv);

// Starts this test program as a child running `role` with `arguments`; its standard output is
// captured (standard error is passed through).
std::unique_ptr<Subprocess> startChildRole(const std::string& role, const std::vector<std::string>& arguments);

// Reads the child's standard output up to and including the next newline; empty at end of file.
std::string readLine(Subprocess& child);

} // namespace pindrel::test

#define PINDREL_CHILD_ROLE(name)                                                                              \
    static int name##ChildRole(const std::vector<std::string>& arguments);                                    \
    [[maybe_unused]] static const bool name##ChildRoleRegistered                                               \
        = ::pindrel::test::registerChildRole(#name, name##ChildRole);                                          \
    static int name##ChildRole([[maybe_unused]] const std::vector<std::string>& arguments)
