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

pid_t parentOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = file.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields[1].toInt() : -1;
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
