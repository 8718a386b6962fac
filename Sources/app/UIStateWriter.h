#pragma once

#include "app/PersistedUIState.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pindrel {

// Writes snapshots of the persisted state to the state file on a thread of its own, so a save never
// makes the main thread wait for encoding and disk. Only the newest snapshot matters: one submitted
// while another is being written replaces any that is still waiting. Every write is atomic (the old
// file or the new one, whole, whatever happens meanwhile).
class UIStateWriter {
public:
    // Called on the writer's thread with the reason when a write fails (the old file is then intact).
    using FailureHandler = std::function<void(const QString& reason)>;

    UIStateWriter(QString path, FailureHandler onFailure);
    // Writes what is still waiting, then stops the thread.
    ~UIStateWriter();
    UIStateWriter(const UIStateWriter&) = delete;
    UIStateWriter& operator=(const UIStateWriter&) = delete;

    const QString& path() const { return m_path; }

    // Queues a snapshot for writing; returns at once.
    void submit(PersistedUIState state);

    // Returns once every snapshot submitted before the call is on disk (or has failed).
    void flush();

    // How many snapshots reached the disk (skipped ones are not counted).
    uint64_t writeCount() const;

private:
    void run();
    // Encodes and writes one snapshot; true on success.
    bool write(const PersistedUIState& state);

    QString m_path;
    FailureHandler m_onFailure;
    PersistedUIStateEncoder m_encoder; // writer thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<PersistedUIState> m_pending;
    uint64_t m_submitted = 0; // generation of the newest submitted snapshot
    uint64_t m_done = 0;      // generation of the newest snapshot written or failed
    uint64_t m_writes = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace pindrel
