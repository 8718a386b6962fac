#include "sandbox/Landlock.h"

#include "platform/UniqueFd.h"
#include "sandbox/WritablePath.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pindrel::sandbox {

namespace {

// The kernel's Landlock interface, written out here because the distribution's headers may predate
// the rights of the running kernel.
constexpr uint32_t createRulesetVersion = 1u << 0;
constexpr int rulePathBeneath = 1;

constexpr uint64_t accessWriteFile = 1ull << 1;
constexpr uint64_t accessRemoveDir = 1ull << 4;
constexpr uint64_t accessRemoveFile = 1ull << 5;
constexpr uint64_t accessMakeChar = 1ull << 6;
constexpr uint64_t accessMakeDir = 1ull << 7;
constexpr uint64_t accessMakeReg = 1ull << 8;
constexpr uint64_t accessMakeSock = 1ull << 9;
constexpr uint64_t accessMakeFifo = 1ull << 10;
constexpr uint64_t accessMakeBlock = 1ull << 11;
constexpr uint64_t accessMakeSym = 1ull << 12;
constexpr uint64_t accessRefer = 1ull << 13;    // ABI 2
constexpr uint64_t accessTruncate = 1ull << 14; // ABI 3

struct RulesetAttributes {
    uint64_t handledAccessFs;
};

struct PathBeneathAttributes {
    uint64_t allowedAccess;
    int32_t parentFd;
} __attribute__((packed));

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

// The write rights that the given ABI version knows. Rights of later versions (device ioctls,
// scoping) are not about writing files and stay unhandled, so they remain allowed.
uint64_t writeRights(long abi)
{
    uint64_t rights = accessWriteFile | accessRemoveDir | accessRemoveFile | accessMakeChar | accessMakeDir
        | accessMakeReg | accessMakeSock | accessMakeFifo | accessMakeBlock | accessMakeSym;
    if (abi >= 2)
        rights |= accessRefer;
    if (abi >= 3)
        rights |= accessTruncate;
    return rights;
}

// The rights a rule on a non-directory may carry.
constexpr uint64_t fileRights = accessWriteFile | accessTruncate;

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Grants `rights` (narrowed to what the file type allows) below `path`. A missing path, or one reached
// through a symbolic link, is skipped.
std::expected<void, std::string> allow(int ruleset, const std::string& path, uint64_t rights, bool wholeTree)
{
    UniqueFd fd(openWritablePath(path, O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return {};
        return std::unexpected(errnoText("cannot open writable path " + path, errno));
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(errnoText("cannot inspect writable path " + path, errno));
    if (S_ISDIR(info.st_mode)) {
        // A literal folder allows no write of anything inside it; nothing here expresses "the folder
        // itself only", so it gets no rule (stricter, never looser).
        if (!wholeTree)
            return {};
    } else {
        rights &= fileRights;
    }
    if (rights == 0)
        return {};
    PathBeneathAttributes beneath{rights, fd.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &beneath, 0) != 0)
        return std::unexpected(errnoText("cannot allow writes below " + path, errno));
    return {};
}

} // namespace

std::expected<void, std::string> confineWrites(const SandboxWriteRule& rule)
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    if (abi < 1) {
        const int error = errno;
        if (error == ENOSYS || error == EOPNOTSUPP)
            return std::unexpected(std::string("Linux Landlock is not available on this system (the kernel lacks it or "
                                               "it is disabled), so writes cannot be confined"));
        return std::unexpected(errnoText("cannot query Linux Landlock", error));
    }

    const uint64_t handled = writeRights(abi);
    RulesetAttributes attributes{handled};
    UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0)
        return std::unexpected(errnoText("cannot create a Landlock ruleset", errno));

    for (const std::string& path : rule.subpaths) {
        if (auto ok = allow(ruleset.get(), path, handled, true); !ok)
            return ok;
    }
    for (const std::string& path : rule.literals) {
        if (auto ok = allow(ruleset.get(), path, handled, false); !ok)
            return ok;
    }

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::unexpected(errnoText("cannot set no_new_privs", errno));
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
        return std::unexpected(errnoText("cannot apply the Landlock ruleset", errno));
    return {};
}

} // namespace pindrel::sandbox
