/*
 * Carries text chunks from a producer to a reader through one shared, mutex-guarded state. open()
 * returns a stream and a writer; each holds a shared "life" object whose destructor ends the
 * stream from its own side when its last copy goes: the writer's fails it with abandonedCode, and
 * the reader's abandons it and cancels the producer. The high-water mark never makes write()
 * refuse a chunk; a producer asks isFull() and registers whenReady(), whose callbacks run once a
 * read drops the buffered size below the mark or the stream ends. Every callback runs after the
 * mutex is released.
 */
#include "companion/CompanionChunkStream.h"

#include <QList>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace pindrel {

namespace detail {

struct ChunkStreamState {
    enum class End { open, finished, failed };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QString> chunks;
    // Counts the QString sizes of the chunks held; `peak` records its highest value.
    qsizetype buffered = 0;
    qsizetype peak = 0;
    qsizetype highWater = CompanionChunkStream::unbounded;
    End end = End::open;
    QString failureCode;
    // Set when the reader gives up: writes then answer false and reads yield cancelledCode.
    bool abandoned = false;
    CancellationSource cancellation;
    // Kept behind a shared pointer so that write() can copy it under the lock and call it after
    // releasing the lock.
    std::shared_ptr<std::function<void()>> readyHandler;
    std::vector<std::function<void()>> readyWaiters;

    // Everything below is called with `mutex` held and returns what must run after it is released.
    std::vector<std::function<void()>> takeWaiters() { return std::exchange(readyWaiters, {}); }

    // Only the first end counts: a finish followed by the writer's destruction leaves the stream
    // finished, because the destructor's failed close returns here.
    void close(End how, const QString& code)
    {
        std::shared_ptr<std::function<void()>> handler;
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard guard(mutex);
            if (end != End::open || abandoned)
                return;
            end = how;
            failureCode = code;
            // The handler is moved out, so it is called once for the end and the stream keeps no
            // handler afterwards.
            handler = std::move(readyHandler);
            waiters = takeWaiters();
        }
        changed.notify_all();
        if (handler && *handler)
            (*handler)();
        for (auto& waiter : waiters)
            waiter();
    }

    // Drops the buffered chunks and the handler, then releases the producer's waiters so none
    // stays parked; the producer's token fires only when the stream had not ended.
    void abandon()
    {
        std::vector<std::function<void()>> waiters;
        bool cancelProducer = false;
        {
            std::lock_guard guard(mutex);
            if (abandoned)
                return;
            abandoned = true;
            chunks.clear();
            buffered = 0;
            readyHandler.reset();
            waiters = takeWaiters();
            cancelProducer = end == End::open;
        }
        changed.notify_all();
        if (cancelProducer)
            cancellation.cancel();
        for (auto& waiter : waiters)
            waiter();
    }

    // Takes the next item when there is one; `mutex` must be held.
    std::optional<CompanionChunkStream::Next> take(std::vector<std::function<void()>>& waiters)
    {
        using Next = CompanionChunkStream::Next;
        // Abandonment wins over any chunks still buffered.
        if (abandoned)
            return Next::ofFailure(CompanionChunkStream::cancelledCode);
        if (!chunks.empty()) {
            QString chunk = std::move(chunks.front());
            chunks.pop_front();
            buffered -= chunk.size();
            // Waiters are released as soon as a read goes below the mark: with a mark of 10 and 12
            // buffered, taking a 3-character chunk leaves 9 and runs them.
            if (buffered < highWater)
                waiters = takeWaiters();
            return Next::ofChunk(std::move(chunk));
        }
        switch (end) {
        case End::open:
            // Open with nothing buffered: the caller waits or gets nothing.
            return std::nullopt;
        case End::finished:
            return Next::ofEnd();
        case End::failed:
            return Next::ofFailure(failureCode);
        }
        return std::nullopt;
    }
};

struct ChunkWriterLife {
    std::shared_ptr<ChunkStreamState> state;
    ~ChunkWriterLife() { state->close(ChunkStreamState::End::failed, CompanionChunkStream::abandonedCode); }
};

struct ChunkReaderLife {
    std::shared_ptr<ChunkStreamState> state;
    ~ChunkReaderLife() { state->abandon(); }
};

} // namespace detail

using detail::ChunkStreamState;

std::pair<CompanionChunkStream, CompanionChunkWriter> CompanionChunkStream::open(qsizetype highWater)
{
    auto state = std::make_shared<ChunkStreamState>();
    // A mark of 0 or below becomes 1, so isFull() is true whenever any text is buffered.
    state->highWater = std::max<qsizetype>(highWater, 1);
    auto life = std::make_shared<detail::ChunkWriterLife>();
    life->state = state;
    return {CompanionChunkStream(state), CompanionChunkWriter(std::move(life))};
}

CompanionChunkStream CompanionChunkStream::ofChunks(const QList<QString>& chunks)
{
    // Everything is written and finished before returning; dropping the writer afterwards leaves
    // the stream finished.
    auto [stream, writer] = open();
    for (const QString& chunk : chunks)
        writer.write(chunk);
    writer.finish();
    return stream;
}

CompanionChunkStream::CompanionChunkStream(std::shared_ptr<ChunkStreamState> state)
    : m_state(std::move(state)), m_life(std::make_shared<detail::ChunkReaderLife>())
{
    m_life->state = m_state;
}

CompanionChunkStream::Next CompanionChunkStream::next() const
{
    std::vector<std::function<void()>> waiters;
    std::optional<Next> next;
    {
        std::unique_lock lock(m_state->mutex);
        // The predicate does the taking itself, so the wait ends on a chunk, the end, a failure or
        // abandonment.
        m_state->changed.wait(lock, [&] { return (next = m_state->take(waiters)).has_value(); });
    }
    // Waiters released by this read run on the reader's thread, outside the lock.
    for (auto& waiter : waiters)
        waiter();
    return std::move(*next);
}

std::optional<CompanionChunkStream::Next> CompanionChunkStream::tryNext() const
{
    std::vector<std::function<void()>> waiters;
    std::optional<Next> next;
    {
        std::lock_guard guard(m_state->mutex);
        next = m_state->take(waiters);
    }
    for (auto& waiter : waiters)
        waiter();
    return next;
}

void CompanionChunkStream::setReadyHandler(std::function<void()> handler) const
{
    bool callNow = false;
    std::shared_ptr<std::function<void()>> stored;
    {
        std::lock_guard guard(m_state->mutex);
        const bool over = m_state->abandoned || m_state->end != ChunkStreamState::End::open;
        // Called at once when chunks are already waiting or the stream is over; it is stored only
        // while the stream is open, and a null handler clears the old one.
        callNow = handler && (!m_state->chunks.empty() || over);
        if (handler && !over)
            stored = std::make_shared<std::function<void()>>(handler);
        m_state->readyHandler = stored;
    }
    if (callNow)
        handler();
}

void CompanionChunkStream::cancel() const
{
    m_state->abandon();
}

std::expected<QString, QString> CompanionChunkStream::readAll() const
{
    QString body;
    for (;;) {
        Next item = next();
        switch (item.kind) {
        case Next::Kind::chunk:
            body += item.chunk;
            break;
        case Next::Kind::end:
            return body;
        case Next::Kind::failure:
            // A failure discards the text read so far.
            return std::unexpected(item.failureCode);
        }
    }
}

qsizetype CompanionChunkStream::bufferedSize() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->buffered;
}

qsizetype CompanionChunkStream::peakBufferedSize() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->peak;
}

CompanionChunkWriter::CompanionChunkWriter(std::shared_ptr<detail::ChunkWriterLife> life) : m_life(std::move(life)) {}

bool CompanionChunkWriter::write(QString chunk) const
{
    ChunkStreamState& state = *m_life->state;
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard guard(state.mutex);
        if (state.abandoned || state.end != ChunkStreamState::End::open)
            return false;
        // An empty chunk is accepted but not buffered, and it wakes nobody.
        if (chunk.isEmpty())
            return true;
        state.buffered += chunk.size();
        state.peak = std::max(state.peak, state.buffered);
        state.chunks.push_back(std::move(chunk));
        handler = state.readyHandler;
    }
    state.changed.notify_all();
    // The ready handler runs once per non-empty chunk, on the writer's thread.
    if (handler && *handler)
        (*handler)();
    return true;
}

void CompanionChunkWriter::finish() const
{
    m_life->state->close(ChunkStreamState::End::finished, {});
}

void CompanionChunkWriter::fail(const QString& code) const
{
    m_life->state->close(ChunkStreamState::End::failed, code);
}

CancellationToken CompanionChunkWriter::cancellation() const
{
    return m_life->state->cancellation.token();
}

bool CompanionChunkWriter::isFull() const
{
    ChunkStreamState& state = *m_life->state;
    std::lock_guard guard(state.mutex);
    return state.buffered >= state.highWater;
}

void CompanionChunkWriter::whenReady(std::function<void()> handler) const
{
    ChunkStreamState& state = *m_life->state;
    {
        std::lock_guard guard(state.mutex);
        // Ready also covers an ended or abandoned stream, so the callback is never held for data
        // that will not come.
        const bool ready = state.abandoned || state.end != ChunkStreamState::End::open || state.buffered < state.highWater;
        if (!ready) {
            // Held until take() drops the buffered size below the mark or close() or abandon()
            // releases it.
            state.readyWaiters.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

} // namespace pindrel
