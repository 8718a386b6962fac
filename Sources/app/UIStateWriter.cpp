/*
 * Runs a thread of its own that writes the newest submitted UI-state snapshot to disk, so
 * submissions that arrive while a write is running collapse into one. submit, flush, the
 * destructor and run share one mutex and one condition variable. submit raises a generation
 * counter. run records the generation it took once that write ends, and flush waits until the
 * recorded generation reaches the one that was current when flush was called.
 */
#include "app/UIStateWriter.h"

#include "platform/AtomicFile.h"
#include "platform/FileTree.h"
#include "platform/SerialQueue.h"

#include <QDir>
#include <QFileInfo>

namespace pindrel {

UIStateWriter::UIStateWriter(QString path, FailureHandler onFailure)
    : m_path(std::move(path))
    , m_onFailure(std::move(onFailure))
{
    m_thread = std::thread([this] { run(); });
}

UIStateWriter::~UIStateWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // run returns only when it is stopping and no snapshot is pending, so a snapshot submitted
    // before destruction is still written before the join completes.
    m_thread.join();
}

void UIStateWriter::submit(PersistedUIState state)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(state);
        ++m_submitted;
    }
    m_changed.notify_all();
}

void UIStateWriter::flush()
{
    std::unique_lock lock(m_mutex);
    const uint64_t target = m_submitted;
    m_changed.wait(lock, [&] { return m_done >= target; });
}

uint64_t UIStateWriter::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void UIStateWriter::run()
{
    setCurrentThreadName(QStringLiteral("pindrel.ui-state"));
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_pending || m_stopping; });
        if (!m_pending)
            return; // stopping with nothing left to write
        PersistedUIState state = std::move(*m_pending);
        m_pending.reset();
        // Every submission so far was folded into this snapshot by replacement. For example,
        // submissions 3, 4 and 5 arriving during a write leave only 5 pending, and recording
        // generation 5 releases flushers waiting for 3 or 4.
        const uint64_t generation = m_submitted;
        lock.unlock();
        const bool written = write(state);
        // Drop the snapshot outside the lock: releasing the last reference to a large state takes time.
        state = {};
        lock.lock();
        m_done = generation;
        if (written)
            ++m_writes;
        m_changed.notify_all();
    }
}

bool UIStateWriter::write(const PersistedUIState& state)
{
    const QByteArray json = m_encoder.encode(state);
    const QString folder = QFileInfo(m_path).absolutePath();
    QString failure;
    if (auto created = createFolder(folder); !created) {
        failure = created.error().text;
    } else if (auto written = writeFileAtomically(m_path, json); !written) {
        failure = written.error().text;
    }
    if (failure.isEmpty())
        return true;
    if (m_onFailure)
        m_onFailure(failure);
    return false;
}

} // namespace pindrel
