// pindrel-sandbox -p PROFILE EXECUTABLE [ARGUMENTS...]
//
// Runs EXECUTABLE with ARGUMENTS, confined to the file writes that PROFILE allows: the profile names
// the folders (and exact files) that may be written; every other file write fails, while reading,
// running programs and the network stay free. When the profile cannot be read or the confinement
// cannot be put in place, it runs nothing and exits non-zero with a one-line reason.
#include "platform/SandboxProfileGrammar.h"
#include "sandbox/Landlock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int exitUsage = 64;       // bad command line or profile
constexpr int exitUnavailable = 71; // the confinement cannot be put in place
constexpr int exitCannotRun = 126;
constexpr int exitNotFound = 127;

int refuse(int status, const std::string& reason)
{
    std::fprintf(stderr, "pindrel-sandbox: %s\n", reason.c_str());
    return status;
}

// Closes every descriptor above standard error. Confinement governs opening files, not writing
// through a descriptor that is already open, so nothing the caller left open may reach the program.
bool closeInheritedDescriptors()
{
    if (::close_range(STDERR_FILENO + 1, ~0u, 0) == 0)
        return true;
    // Kernels before 5.9: close what /proc lists.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return false;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != own)
            ::close(static_cast<int>(fd));
    }
    ::closedir(folder);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!closeInheritedDescriptors())
        return refuse(exitUnavailable, std::string("cannot close inherited descriptors: ") + std::strerror(errno)
                                           + "; refusing to run");
    if (argc < 4 || std::strcmp(argv[1], "-p") != 0)
        return refuse(exitUsage, "usage: pindrel-sandbox -p PROFILE EXECUTABLE [ARGUMENTS...]");

    auto rule = pindrel::parseSandboxProfile(argv[2]);
    if (!rule)
        return refuse(exitUsage, "invalid profile: " + rule.error());

    if (auto confined = pindrel::sandbox::confineWrites(*rule); !confined)
        return refuse(exitUnavailable, confined.error() + "; refusing to run unconfined");

    const char* executable = argv[3];
    ::execv(executable, argv + 3);
    const int error = errno;
    return refuse(error == ENOENT ? exitNotFound : exitCannotRun,
                  std::string("cannot run ") + executable + ": " + std::strerror(error));
}
