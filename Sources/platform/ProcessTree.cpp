#include "platform/ProcessTree.h"

#include "platform/SerialQueue.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace pindrel {

namespace {

// The contents of the file `name` of each thread of `pid` (threads that end meanwhile are skipped).
QList<QByteArray> readEachThread(pid_t pid, const QString& name)
{
    QList<QByteArray> contents;
    const QString taskFolder = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tasks = QDir(taskFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile file(taskFolder + QLatin1Char('/') + task + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            contents.push_back(file.readAll());
    }
    return contents;
}

std::vector<pid_t> directChildren(pid_t pid)
{
    std::vector<pid_t> children;
    for (const QByteArray& list : readEachThread(pid, QStringLiteral("children"))) {
        for (const QByteArray& piece : list.simplified().split(' ')) {
            bool ok = false;
            const int child = piece.toInt(&ok);
            if (ok && child > 0)
                children.push_back(child);
        }
    }
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

// The fields of a stat line (a process's or a thread's) after the command name: state, parent,
// process group, ... The name is in parentheses and may itself hold spaces and parentheses.
QList<QByteArray> fieldsAfterName(const QByteArray& line)
{
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    return line.mid(close + 2).split(' ');
}

QList<QByteArray> statFields(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return fieldsAfterName(file.readAll());
}

pid_t parentOf(pid_t pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 1 ? fields[1].toInt() : -1;
}

pid_t groupOf(pid_t pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 2 ? fields[2].toInt() : -1;
}

void collect(pid_t pid, std::vector<pid_t>& out)
{
    for (pid_t child : directChildren(pid)) {
        collect(child, out);
        out.push_back(child);
    }
}

// True once every thread of `pid` has stopped, or the process has ended. A thread that is still running
// could start a child after the tree was listed.
bool hasStopped(pid_t pid)
{
    for (const QByteArray& line : readEachThread(pid, QStringLiteral("stat"))) {
        const QList<QByteArray> fields = fieldsAfterName(line);
        if (!fields.isEmpty() && !fields[0].isEmpty() && !QByteArrayView("TtZX").contains(fields[0][0]))
            return false;
    }
    return true;
}

// Waits, briefly, until `pid` has taken a SIGSTOP sent to it. A process in uninterruptible sleep stops
// only when it wakes; after the bound the tree is listed anyway.
void waitUntilStopped(pid_t pid)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(100);
    microseconds pause(20);
    while (!hasStopped(pid) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, microseconds(2000));
    }
}

// A pidfd for each process found in the tree, so that it can be signalled later without the risk of
// hitting a reused pid.
struct Member {
    pid_t pid;
    UniqueFd pidfd;
};

bool contains(const std::vector<Member>& members, pid_t pid)
{
    return std::any_of(members.begin(), members.end(), [pid](const Member& m) { return m.pid == pid; });
}

// Stops `pid` (signalled through `pidfd`) and, once it has stopped, adds its descendants to `out`,
// deepest first, each stopped the same way before its own children are read. A stopped process cannot
// start another, so no child can appear between the listing and the signals that follow it: a program
// that sets up a sandbox forks, and its child may leave the process group and only later ask to die
// with its parent. Everything found stays stopped until the caller continues it. A process that ended while it was
// read is not read further: its pid may already name another process.
void stopAndCollect(pid_t pid, int pidfd, std::vector<Member>& out)
{
    if (!sendSignalToPidfd(pidfd, SIGSTOP))
        return;
    waitUntilStopped(pid);
    const std::vector<pid_t> children = directChildren(pid);
    if (!sendSignalToPidfd(pidfd, 0))
        return;
    for (pid_t child : children) {
        if (contains(out, child))
            continue;
        UniqueFd fd = openPidfd(child);
        if (!fd.valid() || parentOf(child) != pid)
            continue;
        stopAndCollect(child, fd.get(), out);
        out.push_back({child, std::move(fd)});
    }
}

// The other members of the process group that `leader` heads, with their own descendants: descendants
// that left the tree, because the process between them and the leader exited and they now belong to a
// reaper, stay in it. Read while the leader is stopped, so the group id names this group alone.
void collectGroupMembers(pid_t leader, std::vector<Member>& out)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == leader || groupOf(pid) != leader || contains(out, pid))
            continue;
        UniqueFd fd = openPidfd(pid);
        if (!fd.valid() || groupOf(pid) != leader)
            continue;
        stopAndCollect(pid, fd.get(), out);
        out.push_back({pid, std::move(fd)});
    }
}

// Stops `process` and lists every process of its tree and group, each stopped, into `out` (which may
// already hold members found earlier; those are listed again only if they still run outside the tree).
void stopTree(const std::shared_ptr<Subprocess>& process, std::vector<Member>& out)
{
    std::vector<Member> found;
    if (process->isRunning()) {
        stopAndCollect(process->pid(), process->pidfd(), found);
        if (process->isRunning())
            collectGroupMembers(process->pid(), found);
    }
    // Members found before that have left the tree since (their parent ended) are read again from
    // themselves.
    for (const Member& member : out) {
        if (!contains(found, member.pid))
            stopAndCollect(member.pid, member.pidfd.get(), found);
    }
    for (Member& member : found) {
        if (!contains(out, member.pid))
            out.push_back(std::move(member));
    }
}

void signalAll(const std::shared_ptr<Subprocess>& process, const std::vector<Member>& members, int signal)
{
    for (const Member& member : members)
        sendSignalToPidfd(member.pidfd.get(), signal);
    process->sendSignal(signal);
}

SerialQueue& hardKillQueue()
{
    // Lives for the whole process: it may still hold a pending hard kill at exit.
    static SerialQueue* queue = new SerialQueue(QStringLiteral("com.pindrel.harness.termination"));
    return *queue;
}

} // namespace

std::vector<pid_t> descendantProcessIDs(pid_t pid)
{
    std::vector<pid_t> out;
    collect(pid, out);
    return out;
}

void terminateProcessTree(const std::shared_ptr<Subprocess>& process, std::chrono::milliseconds grace)
{
    if (!process || !process->isRunning())
        return;
    auto members = std::make_shared<std::vector<Member>>();
    stopTree(process, *members);
    // A stopped process keeps a SIGTERM pending until it is continued; then it ends, or handles it.
    signalAll(process, *members, SIGTERM);
    signalAll(process, *members, SIGCONT);

    hardKillQueue().postAfter(grace, [members, process] {
        // Whatever still runs may have started more processes while it handled SIGTERM.
        stopTree(process, *members);
        signalAll(process, *members, SIGKILL);
        members->clear();
    });
}

} // namespace pindrel
