// The main() of every test program: a Qt application object (offscreen unless told otherwise, so
// no display is needed), this process as the subreaper of everything its tests start, and a check
// after every test that no child process was left running. The integration tests also run in a
// network of their own that has only the loopback interface.
#include "support/ChildProcessGuard.h"
#include "support/ChildRole.h"

#include <QCoreApplication>
#ifdef PINDREL_TEST_GUI
#include "ui/LocalAppScheme.h"

#include <QApplication>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef PINDREL_TEST_LOOPBACK_ONLY
namespace {

// Moves this process (before any thread exists, so everything it starts inherits it) into a network
// namespace of its own where only the loopback interface exists: whatever a test starts can reach
// 127.0.0.1 and nothing else. Returns an empty string or the reason it failed.
bool writeProcFile(const char* path, const std::string& contents)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::close(fd);
    return written;
}

std::string isolateNetworkToLoopback()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege for a network namespace, a user namespace of our own grants it; the
        // user and group stay what they were.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        if (!writeProcFile("/proc/self/setgroups", "deny")
            || !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
            || !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("mapping the user into its namespace: ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            failure = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

} // namespace
#endif

int main(int argc, char** argv)
{
    // Started again by one of its own tests to run part of it in a child process.
    if (const auto code = pindrel::test::runChildRoleIfAsked(argc, argv))
        return *code;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef PINDREL_TEST_LOOPBACK_ONLY
    // These tests run real programs that would reach out to the internet if they could; they must
    // only ever talk to our peers on 127.0.0.1.
    if (const std::string failure = isolateNetworkToLoopback(); !failure.empty()) {
        std::fprintf(stderr, "cannot confine the tests to the loopback network: %s\n", failure.c_str());
        return 1;
    }
#endif
    testing::InitGoogleTest(&argc, argv);
#ifdef PINDREL_TEST_GUI
    // URL schemes of our own must be known before the application object exists.
    pindrel::LocalAppScheme::registerScheme();
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    pindrel::test::installChildProcessGuard();
    return RUN_ALL_TESTS();
}
