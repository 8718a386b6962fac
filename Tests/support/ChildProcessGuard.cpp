/*
 * Finds child processes that tests leave behind by scanning /proc for entries whose parent is this
 * process. readStat parses each stat file, children filters the matches, and the Guard listener,
 * appended by installChildProcessGuard, runs after every test. It waits for live children to exit
 * and reaps zombies with a non-blocking waitpid; if children are still running, it records their
 * command lines, kills them, fails the test and waits again. Qt WebEngine zygotes never count as
 * live, so they never fail a test.
 */
#include "support/ChildProcessGuard.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pindrel::test {

namespace {

struct ProcStat {
    pid_t ppid = 0;
    char state = '?';
};

bool readStat(pid_t pid, ProcStat& out)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readAll();
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'. Skipping two characters passes the ')' and the space after it, leaving state then
    // ppid: "42 (a b) S 7 ..." gives state 'S' and ppid 7.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return false;
    out.state = fields[0].isEmpty() ? '?' : fields[0][0];
    out.ppid = fields[1].toInt();
    return true;
}

// Qt WebEngine forks its page processes from two zygote processes that it starts with its first web
// view and that live as long as the application does; they belong to the engine, not to a test.
bool isWebEngineZygote(pid_t pid)
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.endsWith(QStringLiteral("/QtWebEngineProcess")))
        return false;
    QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmd.open(QIODevice::ReadOnly) && cmd.readAll().split('\0').contains(QByteArrayLiteral("--type=zygote"));
}

std::vector<pid_t> children(bool liveOnly)
{
    std::vector<pid_t> result;
    const pid_t self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        ProcStat stat;
        if (!readStat(pid, stat) || stat.ppid != self)
            continue;
        // 'Z' and 'X' mark processes that have exited; with liveOnly false they are kept so
        // reapZombies can collect them.
        if (liveOnly && (stat.state == 'Z' || stat.state == 'X' || isWebEngineZygote(pid)))
            continue;
        result.push_back(pid);
    }
    return result;
}

void reapZombies()
{
    for (pid_t pid : children(false)) {
        ProcStat stat;
        // The state is read again because a child may have exited since the scan; WNOHANG keeps
        // the reap from ever blocking on a child that is still running.
        if (readStat(pid, stat) && stat.state == 'Z')
            ::waitpid(pid, nullptr, WNOHANG);
    }
}

class Guard : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        // A five-second grace lets children that are already shutting down finish before the test
        // is blamed.
        if (waitForNoLiveChildren(std::chrono::seconds(5))) {
            reapZombies();
            return;
        }
        const auto left = liveChildren();
        std::string names;
        for (pid_t pid : left) {
            QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
            QByteArray line;
            if (cmd.open(QIODevice::ReadOnly))
                line = cmd.readAll().replace('\0', ' ').trimmed();
            names += " " + std::to_string(pid) + " (" + line.toStdString() + ")";
            ::kill(pid, SIGKILL);
        }
        ADD_FAILURE() << "the test left child processes running:" << names;
        // Killed children only become zombies once the signal lands, so the guard waits and reaps
        // here, leaving the next test to start without them.
        waitForNoLiveChildren(std::chrono::seconds(5));
        reapZombies();
    }
};

} // namespace

void installChildProcessGuard()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // gtest takes ownership of the appended listener, so it is never deleted here.
    testing::UnitTest::GetInstance()->listeners().Append(new Guard);
}

std::vector<pid_t> liveChildren()
{
    return children(true);
}

bool waitForNoLiveChildren(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        reapZombies();
        if (liveChildren().empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls every 20 ms until the deadline, because children here are found by scanning rather
        // than by being notified.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool processIsLive(pid_t pid)
{
    ProcStat stat;
    return readStat(pid, stat) && stat.state != 'Z' && stat.state != 'X';
}

} // namespace pindrel::test
