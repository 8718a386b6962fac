#include "platform/ProcessTree.h"
#include "support/ChildProcessGuard.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

using namespace pindrel;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Subprocess> startShell(const QString& script)
{
    SubprocessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script.toStdString()};
    spec.captureStdout = false;
    spec.captureStderr = false;
    auto process = Subprocess::spawn(spec);
    EXPECT_TRUE(process.has_value());
    return process ? std::shared_ptr<Subprocess>(std::move(*process)) : nullptr;
}

// Waits until `path` holds `lines` lines and returns them.
QList<QByteArray> waitForLines(const QString& path, int lines)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> found = file.readAll().trimmed().split('\n');
            if (found.size() >= lines && !found.first().isEmpty())
                return found;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// P starts A and B; A starts C. Every process ignores SIGTERM and writes "name pid" to `pids`.
QString stubbornTree(const QString& pids)
{
    const QString stubborn = QStringLiteral("trap '' TERM; ");
    return stubborn + QStringLiteral(
        "sh -c \"trap '' TERM; sh -c \\\"trap '' TERM; echo C \\\\\\$\\\\\\$ >> %1; while :; do sleep 0.05; done\\\" & "
        "echo A \\$\\$ >> %1; while :; do sleep 0.05; done\" & "
        "sleep 0.2; sh -c \"trap '' TERM; echo B \\$\\$ >> %1; while :; do sleep 0.05; done\" & "
        "echo P $$ >> %1; while :; do sleep 0.05; done").arg(pids);
}

} // namespace

TEST(ProcessTree, ListsDescendantsDeepestFirst)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath(QStringLiteral("pids"));
    auto process = startShell(stubbornTree(pids));
    ASSERT_TRUE(process);
    const auto lines = waitForLines(pids, 4);
    ASSERT_EQ(lines.size(), 4);
    std::map<QByteArray, pid_t> byName;
    for (const QByteArray& line : lines)
        byName[line.split(' ')[0]] = line.split(' ')[1].toInt();

    // Each named shell has `sleep` children that come and go; keep only the named processes.
    std::vector<pid_t> named;
    for (pid_t pid : descendantProcessIDs(process->pid())) {
        for (const auto& [name, id] : byName) {
            if (id == pid)
                named.push_back(pid);
        }
    }
    EXPECT_EQ(named, (std::vector<pid_t>{byName["C"], byName["A"], byName["B"]}));

    terminateProcessTree(process, 100ms);
    process->wait();
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
}

TEST(ProcessTree, KillsATreeThatIgnoresSigtermAfterTheGrace)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath(QStringLiteral("pids"));
    auto process = startShell(stubbornTree(pids));
    ASSERT_TRUE(process);
    ASSERT_EQ(waitForLines(pids, 4).size(), 4);

    terminateProcessTree(process, 300ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process->isRunning()) << "SIGTERM is ignored; only the hard kill ends it";
    const ExitStatus status = process->wait();
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_TRUE(test::waitForNoLiveChildren(5s)) << "every descendant was killed too";
}

TEST(ProcessTree, PoliteTreeEndsOnSigtermAndRepeatedStopsAreHarmless)
{
    auto process = startShell(QStringLiteral("sleep 30 & sleep 30 & wait"));
    ASSERT_TRUE(process);
    while (descendantProcessIDs(process->pid()).size() < 2)
        std::this_thread::sleep_for(5ms);
    terminateProcessTree(process);
    terminateProcessTree(process);
    const ExitStatus status = process->wait();
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_TRUE(test::waitForNoLiveChildren(5s));
    terminateProcessTree(process); // already reaped: nothing happens
}

TEST(ProcessTree, ExitedProcessHasNoDescendantsAndIsNotSignalled)
{
    auto process = startShell(QStringLiteral("exit 0"));
    ASSERT_TRUE(process);
    while (process->isRunning())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(descendantProcessIDs(process->pid()).empty());
    terminateProcessTree(process);
    EXPECT_EQ(process->wait(), (ExitStatus{false, 0, 0}));
}

// The root keeps starting children that leave its process group at once and ignore SIGTERM, the way a
// sandbox's setup does before its child asks to die with its parent; the root itself ends on SIGTERM.
// A child started while the tree is being listed must still be found and killed.
TEST(ProcessTree, AChildStartedWhileTheTreeIsListedIsKilledToo)
{
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started"));
    for (int round = 0; round < 5; ++round) {
        auto process = startShell(QStringLiteral(
            "while :; do setsid sh -c \"trap '' TERM; echo x >> %1; exec sleep 30\" & sleep 0.002; done").arg(started));
        ASSERT_TRUE(process);
        ASSERT_FALSE(waitForLines(started, 3 * (round + 1)).isEmpty());
        terminateProcessTree(process, 200ms);
        const ExitStatus status = process->wait();
        EXPECT_TRUE(status.signaled);
        EXPECT_TRUE(test::waitForNoLiveChildren(5s)) << "round " << round;
    }
}
