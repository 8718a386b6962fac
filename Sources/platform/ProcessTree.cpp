#include "platform/ProcessTree.h"

#include "platform/SerialQueue.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace pindrel {

namespace {

std::vector<pid_t> directChildren(pid_t pid)
{
    std::vector<pid_t> children;
    const QString taskFolder = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tasks = QDir(taskFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile file(taskFolder + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& piece : file.readAll().simplified().split(' ')) {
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

// The fields of /proc/<pid>/stat after the command name: state, parent, process group, ...
QList<QByteArray> statFields(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    return line.mid(close + 2).split(' ');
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

// A pidfd for each descendant, opened while the tree is listed. A process that was replaced by an
// unrelated one between the listing and the open (its parent no longer matches) is dropped.
struct Member {
    pid_t pid;
    UniqueFd pidfd;
};

void collectMembers(pid_t pid, std::vector<Member>& out)
{
    for (pid_t child : directChildren(pid)) {
        UniqueFd fd = openPidfd(child);
        if (!fd.valid() || parentOf(child) != pid)
            continue;
        collectMembers(child, out);
        out.push_back({child, std::move(fd)});
    }
}

// The other members of the process group that `leader` heads: descendants that left the tree, because
// the process between them and the leader exited and they now belong to a reaper, stay in it. Read while
// the leader runs, so the group id names this group alone.
void collectGroupMembers(pid_t leader, std::vector<Member>& out)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || pid == leader || groupOf(pid) != leader)
            continue;
        if (std::any_of(out.begin(), out.end(), [pid](const Member& m) { return m.pid == pid; }))
            continue;
        UniqueFd fd = openPidfd(pid);
        if (fd.valid() && groupOf(pid) == leader)
            out.push_back({pid, std::move(fd)});
    }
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
    collectMembers(process->pid(), *members);
    if (process->isRunning())
        collectGroupMembers(process->pid(), *members);
    for (const Member& member : *members)
        sendSignalToPidfd(member.pidfd.get(), SIGTERM);
    process->sendSignal(SIGTERM);

    hardKillQueue().postAfter(grace, [members, process] {
        for (const Member& member : *members)
            sendSignalToPidfd(member.pidfd.get(), SIGKILL);
        members->clear();
        if (process->isRunning())
            process->sendSignal(SIGKILL);
    });
}

} // namespace pindrel
