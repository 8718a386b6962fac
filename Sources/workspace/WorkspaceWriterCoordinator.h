#pragma once

#include "platform/Clock.h"
#include "platform/SystemError.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pindrel {

// Keeps local harness runs and remote workspace writers apart. A local run takes the workspace's
// local-writer slot before it starts and gives it back when it ends; a remote writer works through
// the workspace host, whose script records its leases in a JSON state file, and the slot is refused
// while any lease in that file is unexpired. Each remote request runs under this object's lock, so
// it sees for its whole length whether a local run holds the workspace.
//
// One process-wide instance (shared()); tests make their own with an injected wall clock. The lock
// is not recursive: a body passed in here must not call back into the coordinator.
class WorkspaceWriterCoordinator {
public:
    struct WriterError {
        enum class Code {
            busy,
            unavailable,
            stateFileUnreadable, // the state file exists but cannot be read; system is why
            stateFileMalformed, // not valid JSON (empty, torn or truncated); detail is the parser's text
        };
        Code code = Code::busy;
        QString detail;
        SystemError system;

        static WriterError busy() { return {Code::busy, {}, {}}; }
        static WriterError unavailable() { return {Code::unavailable, {}, {}}; }
        static WriterError unreadable(SystemError error) { return {Code::stateFileUnreadable, {}, std::move(error)}; }
        static WriterError malformed(QString detail) { return {Code::stateFileMalformed, std::move(detail), {}}; }

        QString message() const;
        // Errors compare by case only.
        bool operator==(const WriterError& other) const { return code == other.code; }
    };

    // Lease expiry dates are compared with `clock` (null: the system's).
    explicit WorkspaceWriterCoordinator(std::shared_ptr<WallClock> clock = {});
    WorkspaceWriterCoordinator(const WorkspaceWriterCoordinator&) = delete;
    WorkspaceWriterCoordinator& operator=(const WorkspaceWriterCoordinator&) = delete;

    static WorkspaceWriterCoordinator& shared();

    // The key of an apps folder: its standardised path with links resolved, so every spelling of
    // the same folder (dot components, links) gives one key.
    static QString workspaceKey(const QString& appsFolder);

    // Declares that the workspace whose apps folder is given is shared with a remote writer whose
    // leases are kept in `stateFile`; replaces an earlier registration of the same folder.
    void registerWorkspace(const QString& appsFolder, const QString& stateFile);

    // Takes the local-writer slot of `workspaceFolder` (the parent of "apps") for `owner`. Returns
    // the workspace key to give back to endLocalRun, or nullopt when the workspace is not registered
    // (the run goes ahead without a lease). Fails with busy while another local run holds the slot or
    // any lease in the state file is unexpired; nothing is recorded on failure.
    std::expected<std::optional<QString>, WriterError> beginLocalRun(const QString& workspaceFolder, const QUuid& owner);

    // Gives the slot back when `owner` holds it; does nothing for a nullopt key or another owner.
    void endLocalRun(const std::optional<QString>& root, const QUuid& owner);

    // Runs `body(localRunHoldsWorkspace)` under the lock and returns what it returns; an exception
    // leaves the lock free.
    template <typename Body>
    decltype(auto) withProtocolAccess(const QString& appsFolder, Body&& body)
    {
        const QString key = workspaceKey(appsFolder);
        std::lock_guard guard(m_mutex);
        const bool blocked = m_localWriters.contains(key);
        return std::forward<Body>(body)(blocked);
    }

    // Runs `body()` under the lock, so that what it checks and changes in the workspace is atomic
    // with respect to remote requests and local-run admission. The app publisher uses it around its
    // conflict check and folder swap.
    template <typename Body>
    decltype(auto) withWriterLock(Body&& body)
    {
        std::lock_guard guard(m_mutex);
        return std::forward<Body>(body)();
    }

private:
    std::expected<void, WriterError> checkLeases(const QString& stateFile) const;

    std::mutex m_mutex;
    std::shared_ptr<WallClock> m_clock;
    QHash<QString, QString> m_states;
    QHash<QString, QUuid> m_localWriters;
};

} // namespace pindrel
