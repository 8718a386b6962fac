#pragma once

#include "platform/Cancellation.h"

#include <QString>

#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace pindrel {

namespace detail {
struct ChunkStreamState;
struct ChunkWriterLife;
struct ChunkReaderLife;
} // namespace detail

class CompanionChunkWriter;

// The body of a streamed HTTP answer (server-sent events of the OpenAI-compatible API, the Ollama
// passthrough, agent-session events): text chunks in order, ended either normally (the body is
// complete) or with a failure (the body ended abnormally). One producer writes through a
// CompanionChunkWriter; one consumer (the transport that sends the answer) reads through this
// handle. The two sides may live on any threads; every operation is thread-safe.
//
//     auto [stream, writer] = CompanionChunkStream::open();
//     // producer, on its own thread or queue:
//     writer.write(QStringLiteral("data: 1\n\n"));
//     writer.finish();                          // or writer.fail(QStringLiteral("some_code"))
//     // consumer:
//     for (auto next = stream.next(); next.kind == CompanionChunkStream::Next::Kind::chunk; next = stream.next())
//         send(next.chunk);
//
// Ending. The stream ends once: with finish(), with fail(code), or on its own with the failure code
// "stream_abandoned" when the last copy of the writer is destroyed before either. Chunks written
// before the end are still delivered, in order, before the end is.
//
// Abandoning. The consumer abandons the body with cancel(); destroying the last copy of the stream
// handle abandons it too (an answer dropped unsent). Abandoning drops the chunks still buffered,
// wakes a consumer blocked in next() (which then gets the failure "cancelled"), and cancels the
// writer's cancellation() token, whose handlers run at once on the abandoning thread; the producer
// uses it to stop its own work (abort a network read, stop a harness turn). Further writes are
// dropped and report false.
//
// Buffering. Chunks wait in the stream until the consumer takes them; nothing is ever dropped
// because the consumer is slow. A producer that can slow down (a network read) asks isFull() and
// waits for whenReady() before writing more, which bounds the buffer at about the high-water mark
// plus one chunk; a producer that cannot (a harness turn) writes on and the buffer grows.
// Sizes are counted in UTF-16 code units (QString::size()).
//
// Copies of the handle are cheap and refer to the same stream; the stream is read once, so only
// one of them should read.
class CompanionChunkStream {
public:
    static constexpr qsizetype unbounded = std::numeric_limits<qsizetype>::max();

    // Failure codes of the stream itself.
    static inline const QString abandonedCode = QStringLiteral("stream_abandoned");
    static inline const QString cancelledCode = QStringLiteral("cancelled");

    // What the consumer reads next: a chunk, the normal end, or the failure end with its code (lower
    // snake case, for example "stream_frame_too_large"). The end and the failure repeat on every
    // later read.
    struct Next {
        enum class Kind { chunk, end, failure };
        Kind kind = Kind::end;
        QString chunk;       // kind chunk
        QString failureCode; // kind failure

        static Next ofChunk(QString text) { return {Kind::chunk, std::move(text), {}}; }
        static Next ofEnd() { return {Kind::end, {}, {}}; }
        static Next ofFailure(QString code) { return {Kind::failure, {}, std::move(code)}; }
        bool operator==(const Next&) const = default;
    };

    // A new, empty stream and its writer. `highWater`: the buffered size at and above which
    // isFull() is true.
    static std::pair<CompanionChunkStream, CompanionChunkWriter> open(qsizetype highWater = unbounded);

    // A stream that holds `chunks` and has already ended normally.
    static CompanionChunkStream ofChunks(const QList<QString>& chunks);

    // Blocks until a chunk is buffered or the stream has ended, and takes it.
    Next next() const;
    // The same without blocking: nothing when no chunk is buffered and the stream has not ended.
    std::optional<Next> tryNext() const;

    // For a consumer that runs on an event loop: `handler` is called whenever tryNext() has
    // something new to give (a chunk was buffered or the stream ended), at once when it already has,
    // on the thread that wrote or ended, outside every lock. It should only post to the consumer's
    // own queue. Replaces an earlier handler; an empty function removes it. The stream lets go of the
    // handler once it has ended or was abandoned, so the handler may hold this handle.
    void setReadyHandler(std::function<void()> handler) const;

    // Abandons the body (see above): buffered chunks are dropped and every later read gives the
    // failure "cancelled". The writer's token is cancelled unless the producer had already ended the
    // stream. Later calls do nothing.
    void cancel() const;

    // Reads the whole body: the chunks joined, or the failure code. Blocks until the end.
    std::expected<QString, QString> readAll() const;

    // The size of the chunks waiting for the consumer, and the largest it has been.
    qsizetype bufferedSize() const;
    qsizetype peakBufferedSize() const;

private:
    friend class CompanionChunkWriter;
    CompanionChunkStream(std::shared_ptr<detail::ChunkStreamState> state);
    std::shared_ptr<detail::ChunkStreamState> m_state;
    std::shared_ptr<detail::ChunkReaderLife> m_life;
};

// The producing side of a CompanionChunkStream. Copies write to the same stream (so a writer can be
// captured by several callbacks); when the last copy is destroyed before the stream has ended, the
// stream fails with "stream_abandoned", so a consumer never waits for a producer that is gone.
class CompanionChunkWriter {
public:
    // Appends a chunk. False when the stream has already ended or was abandoned (the chunk is
    // dropped and the producer should stop). Empty chunks are dropped and report true.
    bool write(QString chunk) const;
    // Ends the body normally. Does nothing once the stream has ended.
    void finish() const;
    // Ends the body abnormally with a lower snake case code. Does nothing once the stream has ended.
    void fail(const QString& code) const;

    // Cancelled when the consumer abandons the stream.
    CancellationToken cancellation() const;
    bool isCancelled() const { return cancellation().isCancelled(); }

    // True while the buffered size is at or above the stream's high-water mark.
    bool isFull() const;
    // Calls `handler` once as soon as the buffer is below the high-water mark, or the stream was
    // abandoned or has ended: at once on this thread when it already is, otherwise on the consumer's
    // thread as it reads (outside every lock). It should only post to the producer's own queue.
    void whenReady(std::function<void()> handler) const;

private:
    friend class CompanionChunkStream;
    explicit CompanionChunkWriter(std::shared_ptr<detail::ChunkWriterLife> life);
    std::shared_ptr<detail::ChunkWriterLife> m_life;
};

} // namespace pindrel
