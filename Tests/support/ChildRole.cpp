/*
 * Runs the test program as its own child in a named role. PINDREL_CHILD_ROLE registers functions
 * in a static map during static initialisation. startChildRole respawns /proc/self/exe with the
 * role variable set, and runChildRoleIfAsked in the child looks the role up and runs it in place
 * of the tests.
 */
#include "support/ChildRole.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>

extern char** environ;

namespace pindrel::test {

namespace {

constexpr char roleVariable[] = "PINDREL_TEST_CHILD_ROLE";

std::map<std::string, ChildRoleBody>& roles()
{
    // A function-local static is built on first use, so registrations from other files' static
    // initialisers work in any initialisation order.
    static std::map<std::string, ChildRoleBody> registry;
    return registry;
}

std::string ownExecutable()
{
    char buffer[4096];
    // readlink writes no terminating nul, so the length it returns builds the string; failure
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace

bool registerChildRole(const char* name, ChildRoleBody body)
{
    roles()[name] = body;
    return true;
}

std::optional<int> runChildRoleIfAsked(int argc, char** argv)
{
    const char* role = std::getenv(roleVariable);
    if (!role || !*role)
        return std::nullopt;
    const auto found = roles().find(role);
    if (found == roles().end()) {
        std::fprintf(stderr, "no child role named %s\n", role);
        // Exit code 2 distinguishes an unknown role from anything the role itself returns.
        return 2;
    }
    return found->second(std::vector<std::string>(argv + 1, argv + argc));
}

std::unique_ptr<Subprocess> startChildRole(const std::string& role, const std::vector<std::string>& arguments)
{
    SubprocessSpec spec;
    spec.executable = ownExecutable();
    spec.arguments = arguments;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        // Inherited entries starting with the role variable's name are dropped, so the child
        // carries exactly one role setting.
        if (std::strncmp(*entry, roleVariable, sizeof roleVariable - 1) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(std::string(roleVariable) + "=" + role);
    spec.environment = environment;
    spec.captureStderr = false;
    auto child = Subprocess::spawn(spec);
    return child ? std::move(*child) : nullptr;
}

std::string readLine(Subprocess& child)
{
    std::string line;
    char c = 0;
    for (;;) {
        // Reading one byte at a time consumes nothing past the newline, leaving later output for
        // the next call.
        const ssize_t n = ::read(child.stdoutFd(), &c, 1);
        if (n == 0)
            return line;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return line;
        }
        line.push_back(c);
        if (c == '\n')
            return line;
    }
}

} // namespace pindrel::test
