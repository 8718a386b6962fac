// pindrel-sandbox -p PROFILE EXECUTABLE [ARGUMENTS...]
//
// Runs EXECUTABLE with ARGUMENTS, confined to the file writes that PROFILE allows: the profile names
// the folders (and exact files) that may be written; every other file write fails, while reading,
// running programs and the network stay free. When the profile cannot be read or the confinement
// cannot be put in place, it runs nothing and exits non-zero with a one-line reason.
//
// Two walls stand around the program where the system has them:
// - A mount and process namespace (bubblewrap): the whole file system is read-only but for the
//   writable paths, so no write of any kind (contents, truncation, modes, owners, times, extended
//   attributes, file flags) reaches anything else; the program is process 1's child in a namespace of
//   its own, so every process it starts ends when it ends, and when the caller dies.
// - Linux Landlock inside it, which denies the write rights the running kernel knows outside the
//   writable paths.
// Either one alone still confines writes; with neither the helper refuses to run anything. The
// program inherits no descriptor but standard input, output and error.
//
// PINDREL_SANDBOX_BWRAP names the bubblewrap program (default /usr/bin/bwrap); set to the empty
// string, the program is confined by Landlock alone, as on a system without bubblewrap.
#include "platform/SandboxProfileGrammar.h"
#include "sandbox/Landlock.h"
#include "sandbox/Namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr int exitUsage = 64;       // bad command line or profile
constexpr int exitUnavailable = 71; // the confinement cannot be put in place
constexpr int exitCannotRun = 126;
constexpr int exitNotFound = 127;

// The first argument with which the helper runs itself inside the namespace, to add Landlock there
// (a process under Landlock can no longer set up mounts, so it comes second).
constexpr const char* insideNamespace = "--inside-namespace";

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

bool rootIsReadOnly()
{
    struct statvfs info;
    return ::statvfs("/", &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

int run(char** argv)
{
    const char* executable = argv[0];
    ::execv(executable, argv);
    const int error = errno;
    return refuse(error == ENOENT ? exitNotFound : exitCannotRun,
                  std::string("cannot run ") + executable + ": " + std::strerror(error));
}

} // namespace

int main(int argc, char** argv)
{
    if (!closeInheritedDescriptors())
        return refuse(exitUnavailable, std::string("cannot close inherited descriptors: ") + std::strerror(errno)
                                           + "; refusing to run");

    const bool inside = argc > 1 && std::strcmp(argv[1], insideNamespace) == 0;
    const int first = inside ? 2 : 1;
    if (argc - first < 3 || std::strcmp(argv[first], "-p") != 0)
        return refuse(exitUsage, "usage: pindrel-sandbox -p PROFILE EXECUTABLE [ARGUMENTS...]");

    auto rule = pindrel::parseSandboxProfile(argv[first + 1]);
    if (!rule)
        return refuse(exitUsage, "invalid profile: " + rule.error());

    std::string namespaceProblem;
    if (!inside) {
        const char* configured = std::getenv("PINDREL_SANDBOX_BWRAP");
        const std::string bwrap = configured ? configured : "/usr/bin/bwrap";
        if (!bwrap.empty()) {
            // Returns only when the namespace cannot be had; the program then runs under Landlock alone.
            namespaceProblem = pindrel::sandbox::runInNamespace(bwrap, *rule, insideNamespace, argv + first);
            closeInheritedDescriptors(); // the paths it opened for bubblewrap
        } else {
            namespaceProblem = "bubblewrap is switched off";
        }
    }

    if (auto confined = pindrel::sandbox::confineWrites(*rule); !confined) {
        // Inside the namespace everything but the writable paths is read-only already.
        if (!(inside && rootIsReadOnly())) {
            std::string reason = confined.error();
            if (!namespaceProblem.empty())
                reason += ", and no mount namespace can be had (" + namespaceProblem + ")";
            return refuse(exitUnavailable, reason + "; refusing to run unconfined");
        }
    }
    return run(argv + first + 2);
}
