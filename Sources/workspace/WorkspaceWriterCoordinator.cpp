/*
 * Implements the writer coordinator's bookkeeping. registerWorkspace maps the resolved key of an
 * apps folder to its lease state file. beginLocalRun checks the key's local-writer slot and the
 * file's leases under the mutex before recording the owner, and endLocalRun removes the record
 * only for that same owner. checkLeases reads the state file with POSIX calls and parses it with
 * Qt's JSON classes: a missing file means no lease, an unreadable or unparsable file fails, and
 * any entry with an unexpired lease makes the result busy.
 */
#include "workspace/WorkspaceWriterCoordinator.h"

#include "platform/FileTree.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

// Busy and unavailable have fixed texts, unreadable carries the system error's text, and malformed
// carries the parser detail. The return after the switch covers a code value outside the
// enumerators.
QString WorkspaceWriterCoordinator::WriterError::message() const
{
    switch (code) {
    case Code::busy:
        return QStringLiteral("Workspace is being changed by another writer. Retry when that run or edit finishes.");
    case Code::unavailable:
        return QStringLiteral("Workspace ownership state is unavailable.");
    case Code::stateFileUnreadable:
        return system.text;
    case Code::stateFileMalformed:
        return detail;
    }
    return detail;
}

// A null clock falls back to WallClock::system(), so m_clock is never null when checkLeases reads
// it.
WorkspaceWriterCoordinator::WorkspaceWriterCoordinator(std::shared_ptr<WallClock> clock)
    : m_clock(clock ? std::move(clock) : WallClock::system())
{
}

WorkspaceWriterCoordinator& WorkspaceWriterCoordinator::shared()
{
    // Never destroyed: runners on background threads may still use it while the process exits.
    static auto* instance = new WorkspaceWriterCoordinator();
    return *instance;
}

QString WorkspaceWriterCoordinator::workspaceKey(const QString& appsFolder)
{
    return resolvedPath(appsFolder);
}

// The key is resolved before the lock is taken, because resolving the path touches the file system
// and needs no shared state. Inserting an existing key replaces its state file.
void WorkspaceWriterCoordinator::registerWorkspace(const QString& appsFolder, const QString& stateFile)
{
    const QString key = workspaceKey(appsFolder);
    std::lock_guard guard(m_mutex);
    m_states.insert(key, stateFile);
}

std::expected<std::optional<QString>, WorkspaceWriterCoordinator::WriterError>
WorkspaceWriterCoordinator::beginLocalRun(const QString& workspaceFolder, const QUuid& owner)
{
    std::lock_guard guard(m_mutex);
    // Appending "/apps" makes the key match the one registerWorkspace built from the apps folder;
    // for example "/s/workspace" gives the key of "/s/workspace/apps".
    const QString key = workspaceKey(workspaceFolder + QStringLiteral("/apps"));
    const auto state = m_states.constFind(key);
    // An unregistered workspace succeeds with nullopt and records nothing, so the later
    // endLocalRun returns at once.
    if (state == m_states.constEnd())
        return std::optional<QString>();
    if (m_localWriters.contains(key))
        return std::unexpected(WriterError::busy());
    // The lease check and the insert both run under the lock, so no other caller of the lock can
    // take the slot or run a protocol body between them.
    if (auto leases = checkLeases(*state); !leases)
        return std::unexpected(leases.error());
    m_localWriters.insert(key, owner);
    return std::optional<QString>(key);
}

std::expected<void, WorkspaceWriterCoordinator::WriterError>
WorkspaceWriterCoordinator::checkLeases(const QString& stateFile) const
{
    const QByteArray path = QFile::encodeName(stateFile);
    struct stat status{};
    // Only ENOENT counts as "no file". Any other stat failure falls through to open, which reports
    // its own errno.
    if (::stat(path.constData(), &status) != 0 && errno == ENOENT)
        return {}; // no remote writer has leased the workspace

    // O_NONBLOCK keeps open from waiting on a special file such as a FIFO while the lock is held.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(WriterError::unreadable(SystemError::fromErrno(errno, QStringLiteral("read"), stateFile)));
    UniqueFd file(fd);
    // Opening a directory read-only can succeed, so directories are caught by fstat and reported
    // as EISDIR.
    if (::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode))
        return std::unexpected(WriterError::unreadable(SystemError::fromErrno(EISDIR, QStringLiteral("read"), stateFile)));
    const auto data = readAllFd(file.get());
    if (!data)
        return std::unexpected(WriterError::unreadable(data.error().describedAs(QStringLiteral("read"), stateFile)));

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &parseError);
    // A document that is null without a parse error gets the reason "no JSON value". The offset is
    // the parser's, for example 0 when nothing could be read.
    if (parseError.error != QJsonParseError::NoError || document.isNull()) {
        const QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                            : QStringLiteral("no JSON value");
        return std::unexpected(WriterError::malformed(
            QStringLiteral("The workspace state file is not valid JSON: %1 at offset %2").arg(reason).arg(parseError.offset)));
    }
    // Valid JSON of the wrong shape counts as unavailable, not malformed: for example a top-level
    // array, a non-object "workspaces", or an entry that is a number.
    if (!document.isObject())
        return std::unexpected(WriterError::unavailable());
    const QJsonValue workspaces = document.object().value(QStringLiteral("workspaces"));
    if (!workspaces.isObject())
        return std::unexpected(WriterError::unavailable());
    const QJsonObject entries = workspaces.toObject();
    // All entries are checked for shape before any expiry is read. A bad entry therefore fails
    // with unavailable even when another entry holds an unexpired lease.
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (!it.value().isObject())
            return std::unexpected(WriterError::unavailable());
    }

    // The state file gives expiry dates in (fractional) milliseconds since 1970-01-01 00:00 UTC.
    const double now = std::chrono::duration<double, std::milli>(m_clock->now().time_since_epoch()).count();
    // Entries with no lease object, or with a non-numeric expiresAt, are skipped. The comparison
    // is strict: with now at 1000.0 ms, an expiresAt of 1000.0 is free and 1000.5 is busy.
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonValue lease = it.value().toObject().value(QStringLiteral("lease"));
        if (!lease.isObject())
            continue;
        const QJsonValue expiresAt = lease.toObject().value(QStringLiteral("expiresAt"));
        if (expiresAt.isDouble() && expiresAt.toDouble() > now)
            return std::unexpected(WriterError::busy());
    }
    return {};
}

// The owner check stops a late endLocalRun from an earlier run from freeing a slot that a newer
// run now holds.
void WorkspaceWriterCoordinator::endLocalRun(const std::optional<QString>& root, const QUuid& owner)
{
    if (!root)
        return;
    std::lock_guard guard(m_mutex);
    const auto it = m_localWriters.constFind(*root);
    if (it != m_localWriters.constEnd() && *it == owner)
        m_localWriters.erase(it);
}

} // namespace pindrel
