/*
 * Tests Subprocess::spawn and its handle by running small /bin/sh scripts and checking what the
 * child saw and how it ended. The helpers turn a script into a spec and spawn it. A spawn error
 * becomes a test failure and a nullptr, so each test stops at its ASSERT_TRUE. Tests read stdout
 * to end of file before wait(). When stderr is read too, it is drained on a second thread, so
 * neither pipe can fill while the other is being read.
 */
#include "platform/Subprocess.h"
#include "support/ChildProcessGuard.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <thread>

using namespace pindrel;

namespace {

// The script is the single argument after -c, so the shell parses it, and `$$` inside it is the
// spawned shell's own pid.
SubprocessSpec shell(const std::string& script)
{
    SubprocessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    return spec;
}

// On failure the error text is recorded as a non-fatal failure and nullptr is returned, so the
// caller's ASSERT_TRUE ends the test; on success the owned Subprocess is moved out of the result.
std::unique_ptr<Subprocess> start(const SubprocessSpec& spec)
{
    auto process = Subprocess::spawn(spec);
    EXPECT_TRUE(process.has_value()) << (process ? std::string() : process.error().text.toStdString());
    return process ? std::move(*process) : nullptr;
}

} // namespace

struct ExitCase {
    const char* name;
    const char* script;
    ExitStatus expected;
};

class SubprocessExit : public testing::TestWithParam<ExitCase> {};

// The second wait() runs after the child is already reaped, and it must still return the status
// the first call collected.
TEST_P(SubprocessExit, ReportsHowTheChildEnded)
{
    auto process = start(shell(GetParam().script));
    ASSERT_TRUE(process);
    const ExitStatus status = process->wait();
    EXPECT_EQ(status, GetParam().expected);
    EXPECT_EQ(process->wait(), status) << "waiting again returns the same status";
}

INSTANTIATE_TEST_SUITE_P(Table, SubprocessExit,
    testing::Values(
        ExitCase{"success", "exit 0", {false, 0, 0}},
        ExitCase{"failure", "exit 3", {false, 3, 0}},
        ExitCase{"killed", "kill -KILL $$", {true, 0, SIGKILL}},
        ExitCase{"terminated", "kill -TERM $$", {true, 0, SIGTERM}}),
    [](const auto& info) { return std::string(info.param.name); });

// terminationStatus() maps death by SIGTERM (15) to 128 + 15 = 143, the number a shell reports. A
// real exit with code 143 must still compare unequal to it, and the signalled status is never
// success.
TEST(Subprocess, DeathBySignalIsNonZeroAndDistinguishable)
{
    const ExitStatus killed{true, 0, SIGTERM};
    const ExitStatus exited{false, 143, 0};
    EXPECT_FALSE(killed.success());
    EXPECT_EQ(killed.terminationStatus(), 143);
    EXPECT_NE(killed, exited);
}

// The first output line is pwd and the rest is the sorted environment. The path is compared in
// canonical form, so symlinks in the temporary path do not matter. A missing HOME shows that a set
// `environment` replaces the parent's environment instead of adding to it.
TEST(Subprocess, RunsInWorkingFolderWithExactEnvironment)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SubprocessSpec spec = shell("pwd; env | sort");
    spec.workingDirectory = folder.path().toStdString();
    spec.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
    auto process = start(spec);
    ASSERT_TRUE(process);
    // Read to end of file before wait(), so a child that fills the pipe cannot block while the
    // test waits on it.
    const std::string out = Subprocess::readAll(process->stdoutFd());
    EXPECT_TRUE(process->wait().success());
    const std::string canonical = QFileInfo(folder.path()).canonicalFilePath().toStdString();
    EXPECT_EQ(out.substr(0, out.find('\n')), canonical);
    EXPECT_NE(out.find("ONLY=this\n"), std::string::npos);
    EXPECT_EQ(out.find("HOME="), std::string::npos) << "nothing of the parent's environment leaks in";
}

TEST(Subprocess, ChildInheritsNoDescriptorButItsStandardStreams)
{
    // A descriptor left open without close-on-exec, as another thread or a library may hold one.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.filePath(QStringLiteral("kept-open")).toStdString();
    const int leaked = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(leaked, 3);
    // The parent closes its copy right after the spawn, because the child has already received
    // whatever it was going to inherit.
    auto process = start(shell("ls /proc/$$/fd; echo written >&" + std::to_string(leaked)));
    ::close(leaked);
    ASSERT_TRUE(process);
    const std::string out = Subprocess::readAll(process->stdoutFd());
    // Since the descriptor is absent in the child, the final `>&N` redirection fails, and as the
    // last command it makes the shell's exit status non-zero; the fd listing must be exactly 0, 1
    // and 2.
    EXPECT_FALSE(process->wait().success()) << "writing to the descriptor must fail";
    EXPECT_EQ(out, "0\n1\n2\n");
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray());
}

TEST(Subprocess, SeparatesStdoutAndStderrAndReadsStdinFromDevNull)
{
    auto process = start(shell("echo out; echo err >&2; cat; echo after-cat"));
    ASSERT_TRUE(process);
    std::string err;
    std::thread reader([&] { err = Subprocess::readAll(process->stderrFd()); });
    const std::string out = Subprocess::readAll(process->stdoutFd());
    reader.join();
    EXPECT_EQ(out, "out\nafter-cat\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_TRUE(process->wait().success());
}

TEST(Subprocess, PipedStdinReachesTheChild)
{
    SubprocessSpec spec = shell("cat");
    spec.pipeStdin = true;
    auto process = start(spec);
    ASSERT_TRUE(process);
    // No trailing newline is written, so the output shows the bytes pass unchanged. closeStdin()
    // must come before reading stdout: cat stops, and closes its stdout, only after it sees end of
    // file on its stdin.
    ASSERT_TRUE(process->writeStdin("--help\nsecond line"));
    process->closeStdin();
    EXPECT_EQ(Subprocess::readAll(process->stdoutFd()), "--help\nsecond line");
    EXPECT_TRUE(process->wait().success());
}

TEST(Subprocess, PipeEndsAtEofWhenChildExitsEvenWithLargeOutput)
{
    // 300,000 bytes on stderr must not block a child whose stdout is read first, once stderr is
    // drained on its own thread.
    auto process = start(shell("head -c 300000 /dev/zero >&2; echo done"));
    ASSERT_TRUE(process);
    std::string err;
    std::thread reader([&] { err = Subprocess::readAll(process->stderrFd()); });
    EXPECT_EQ(Subprocess::readAll(process->stdoutFd()), "done\n");
    reader.join();
    EXPECT_EQ(err.size(), 300000u);
    EXPECT_TRUE(process->wait().success());
}

TEST(Subprocess, ChildLeadsItsOwnProcessGroup)
{
    auto process = start(shell("ps -o pgid= -p $$"));
    ASSERT_TRUE(process);
    const std::string out = Subprocess::readAll(process->stdoutFd());
    process->wait();
    EXPECT_EQ(std::stoi(out), process->pid());
}

TEST(Subprocess, SignalsThroughPidfdAndNotAfterExit)
{
    // `exec` replaces the shell with sleep in the same process, so the signal reaches sleep itself
    // and the status reports SIGTERM, not a shell exit code.
    auto process = start(shell("exec sleep 30"));
    ASSERT_TRUE(process);
    EXPECT_FALSE(process->tryWait().has_value());
    EXPECT_TRUE(process->sendSignal(SIGTERM));
    const ExitStatus status = process->wait();
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_FALSE(process->sendSignal(SIGTERM)) << "a reaped child is never signalled again";
}

TEST(Subprocess, MissingExecutableIsAnErrorNotAChild)
{
    SubprocessSpec spec;
    spec.executable = "/nonexistent/harness";
    auto process = Subprocess::spawn(spec);
    ASSERT_FALSE(process.has_value());
    EXPECT_TRUE(process.error().text.contains(QStringLiteral("/nonexistent/harness")));
    EXPECT_EQ(process.error().code, ENOENT);

    spec.executable = "/bin/true";
    spec.workingDirectory = "/nonexistent/folder";
    EXPECT_FALSE(Subprocess::spawn(spec).has_value());
}

TEST(Subprocess, DestroyingAnUnwaitedChildKillsAndReapsIt)
{
    pid_t pid = 0;
    {
        auto process = start(shell("exec sleep 30"));
        ASSERT_TRUE(process);
        pid = process->pid();
    }
    EXPECT_FALSE(test::processIsLive(pid));
    EXPECT_TRUE(test::liveChildren().empty());
}

TEST(Subprocess, WritingToAChildThatClosedStdinFailsInsteadOfKillingUs)
{
    // The child closes its stdin, so the pipe has no reader. Writing to such a pipe raises
    // SIGPIPE, whose default action ends the process, so writeStdin must return false instead.
    SubprocessSpec spec = shell("exec 0<&-; sleep 0.2");
    spec.pipeStdin = true;
    auto process = start(spec);
    ASSERT_TRUE(process);
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(process->writeStdin(big));
    process->wait();
}

TEST(Subprocess, IsRunningTurnsFalseWhenTheChildExitsWithoutReapingIt)
{
    auto process = start(shell("exec sleep 30"));
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->isRunning());
    process->sendSignal(SIGKILL);
    // Polled every millisecond because delivery of SIGKILL is asynchronous, so the child may still
    // count as running just after sendSignal returns.
    while (process->isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not reaped by isRunning(): the status is still there to collect.
    EXPECT_EQ(process->wait(), (ExitStatus{true, 0, SIGKILL}));
}

TEST(Subprocess, ConcurrentWaitersAllSeeTheSameStatus)
{
    auto process = start(shell("sleep 0.1; exit 4"));
    ASSERT_TRUE(process);
    std::vector<std::thread> waiters;
    std::vector<ExitStatus> seen(4);
    // Each thread captures its own index by value and writes only seen[i]. seen is sized before
    // any thread starts, so the vector never reallocates while they write.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&, i] { seen[i] = process->wait(); });
    // A non-blocking tryWait() must also see the exit while four other threads are blocked in
    // wait().
    while (!process->tryWait())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& t : waiters)
        t.join();
    for (const auto& status : seen)
        EXPECT_EQ(status, (ExitStatus{false, 4, 0}));
}
