/*
 * Checks a text channel between a producer and a consumer: open() returns a stream and a writer
 * that share one state, and copies of either handle share it too. Chunks come out of next(), which
 * blocks, or tryNext(), which does not, as Next values of kind chunk, end or failure. The first
 * end or failure stays final and repeats. Dropping every writer ends the stream as abandoned,
 * while dropping every stream copy or calling cancel() cancels the writer. A size mark passed to
 * open(), counted in buffered characters, drives isFull() and whenReady() on the writer, and a
 * ready handler on the stream is signalled for each chunk and for the end.
 */
#include "companion/CompanionChunkStream.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

using namespace pindrel;
using Next = CompanionChunkStream::Next;

namespace pindrel {
// GoogleTest finds this PrintTo through argument-dependent lookup, so it must sit in the namespace
// of Next; failed EXPECT_EQ lines then print the kind and its text rather than raw bytes.
inline void PrintTo(const CompanionChunkStream::Next& next, std::ostream* out)
{
    switch (next.kind) {
    case Next::Kind::chunk:
        *out << "chunk \"" << next.chunk.toStdString() << '"';
        break;
    case Next::Kind::end:
        *out << "end";
        break;
    case Next::Kind::failure:
        *out << "failure " << next.failureCode.toStdString();
        break;
    }
}
} // namespace pindrel

namespace {

// The reader stops at the first Next that is not a chunk, so reaching 2000 entries in order shows
// that nothing was lost or reordered between the two threads before the end arrived.
TEST(CompanionChunkStream, DeliversChunksInOrderAcrossThreadsThenTheEnd)
{
    auto [stream, writer] = CompanionChunkStream::open();
    // The lambda captures its own copy of the writer, so the producer thread holds the shared
    // state while it writes.
    std::thread producer([writer] {
        for (int i = 0; i < 2000; ++i)
            EXPECT_TRUE(writer.write(QString::number(i) + u'\n'));
        writer.finish();
    });
    QStringList received;
    for (Next next = stream.next(); next.kind == Next::Kind::chunk; next = stream.next())
        received.append(next.chunk.chopped(1));
    producer.join();
    ASSERT_EQ(received.size(), 2000);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(received[i], QString::number(i));
    // The end repeats; writing after it is refused.
    EXPECT_EQ(stream.next(), Next::ofEnd());
    EXPECT_FALSE(writer.write(QStringLiteral("late")));
    EXPECT_EQ(stream.tryNext(), Next::ofEnd());
}

// The chunks go in before the failure and come out before it, and the empty chunk leaves no Next
// of its own.
TEST(CompanionChunkStream, AFailureComesAfterTheChunksWrittenBeforeIt)
{
    auto [stream, writer] = CompanionChunkStream::open();
    writer.write(QStringLiteral("a"));
    writer.write(QString()); // empty chunks are not delivered
    writer.write(QStringLiteral("b"));
    writer.fail(QStringLiteral("stream_frame_too_large"));
    writer.finish(); // the first end stands
    EXPECT_EQ(stream.next(), Next::ofChunk(QStringLiteral("a")));
    EXPECT_EQ(stream.next(), Next::ofChunk(QStringLiteral("b")));
    EXPECT_EQ(stream.next(), Next::ofFailure(QStringLiteral("stream_frame_too_large")));
    // A failure repeats on every later next(), just as the end does.
    EXPECT_EQ(stream.next(), Next::ofFailure(QStringLiteral("stream_frame_too_large")));
    // ofChunks gives a stream that already holds the chunks and its end, so readAll joins "x" and
    // "y" without blocking.
    EXPECT_EQ(CompanionChunkStream::ofChunks({QStringLiteral("x"), QStringLiteral("y")}).readAll(), QStringLiteral("xy"));
}

// Both writers go out of scope without finish(); even though "partial" was buffered, readAll
// reports the abandoned code instead of returning the partial text.
TEST(CompanionChunkStream, AWriterThatGoesAwayEndsTheStreamAsAbandoned)
{
    std::optional<CompanionChunkStream> stream;
    {
        auto [s, writer] = CompanionChunkStream::open();
        stream = s;
        const CompanionChunkWriter copy = writer;
        copy.write(QStringLiteral("partial"));
    }
    EXPECT_EQ(stream->readAll(), std::unexpected(CompanionChunkStream::abandonedCode));
}

// cancel() is called twice, yet the producer's handler counts 1, so a repeated cancel has no
// further effect.
TEST(CompanionChunkStream, ConsumerCancelReachesTheProducerAndWakesABlockedRead)
{
    auto [stream, writer] = CompanionChunkStream::open();
    std::atomic<int> producerCancelled = 0;
    const CancellationRegistration registration = writer.cancellation().onCancel([&] { ++producerCancelled; });
    std::promise<Next> blocked;
    // The reader captures its own copy of the stream, so it can block in next() on another thread
    // while the test calls cancel() on the original.
    std::thread reader([&, s = stream] { blocked.set_value(s.next()); });
    // The reader may or may not be waiting yet; either way it must come back with the cancellation.
    stream.cancel();
    stream.cancel();
    EXPECT_EQ(blocked.get_future().get(), Next::ofFailure(CompanionChunkStream::cancelledCode));
    reader.join();
    EXPECT_EQ(producerCancelled.load(), 1);
    EXPECT_TRUE(writer.isCancelled());
    EXPECT_FALSE(writer.write(QStringLiteral("dropped")));
    // finish() after a cancel does not replace the cancelled failure, as the last next() shows.
    writer.finish();
    EXPECT_EQ(stream.next(), Next::ofFailure(CompanionChunkStream::cancelledCode));
}

// Because the writer had already finished, cancel() does not mark it cancelled, yet the buffered
// "a" is still thrown away: next() gives the cancelled failure and nothing stays buffered.
TEST(CompanionChunkStream, CancelDropsWhatIsBufferedButLeavesAnEndedProducerAlone)
{
    auto [stream, writer] = CompanionChunkStream::open();
    writer.write(QStringLiteral("a"));
    writer.finish();
    stream.cancel();
    EXPECT_FALSE(writer.isCancelled());
    EXPECT_EQ(stream.next(), Next::ofFailure(CompanionChunkStream::cancelledCode));
    EXPECT_EQ(stream.bufferedSize(), 0);
}

// Both the stream and its copy must go out of scope before the writer sees a cancel; while the
// copy is alive, isCancelled() stays false.
TEST(CompanionChunkStream, DroppingEveryCopyOfTheStreamCancelsTheProducer)
{
    std::optional<CompanionChunkWriter> writer;
    {
        auto [stream, w] = CompanionChunkStream::open();
        writer = w;
        const CompanionChunkStream copy = stream;
        EXPECT_FALSE(writer->isCancelled());
    }
    EXPECT_TRUE(writer->isCancelled());
    EXPECT_FALSE(writer->write(QStringLiteral("nobody reads this")));
}

// With a mark of 4: "ab" buffers 2 (not full), "cd" buffers 4 (full, so full means reaching the
// mark), and "ef" buffers 6. Taking "ab" leaves 4, still full, so the queued callback waits.
// Taking "cd" leaves 2, which frees it and brings readyCalls to 2.
TEST(CompanionChunkStream, AFullBufferTellsTheProducerWhenTheConsumerHasTakenEnough)
{
    auto [stream, writer] = CompanionChunkStream::open(4);
    int readyCalls = 0;
    writer.whenReady([&] { ++readyCalls; }); // not full: called at once
    EXPECT_EQ(readyCalls, 1);
    writer.write(QStringLiteral("ab"));
    EXPECT_FALSE(writer.isFull());
    writer.write(QStringLiteral("cd"));
    EXPECT_TRUE(writer.isFull());
    writer.whenReady([&] { ++readyCalls; });
    EXPECT_EQ(readyCalls, 1);
    // A write past the mark is still kept: nothing is dropped for a slow consumer.
    EXPECT_TRUE(writer.write(QStringLiteral("ef")));
    EXPECT_EQ(stream.bufferedSize(), 6);
    EXPECT_EQ(stream.next(), Next::ofChunk(QStringLiteral("ab")));
    EXPECT_EQ(readyCalls, 1); // 4 buffered: still full
    EXPECT_EQ(stream.next(), Next::ofChunk(QStringLiteral("cd")));
    EXPECT_EQ(readyCalls, 2);
    EXPECT_EQ(stream.peakBufferedSize(), 6);
}

// With a mark of 1, the single "x" already fills the buffer, so whenReady queues its callback;
// cancel() must run it, or a producer waiting for room would wait for good.
TEST(CompanionChunkStream, AProducerWaitingForRoomIsReleasedByCancel)
{
    auto [stream, writer] = CompanionChunkStream::open(1);
    writer.write(QStringLiteral("x"));
    bool released = false;
    writer.whenReady([&] { released = true; });
    EXPECT_FALSE(released);
    stream.cancel();
    EXPECT_TRUE(released);
}

// The handler only signals; it takes nothing. Here it is called once at registration for "early",
// once for "later" and once for finish(), and the three values are still there for tryNext().
TEST(CompanionChunkStream, ReadyHandlerSignalsEveryChunkAndTheEnd)
{
    auto [stream, writer] = CompanionChunkStream::open();
    writer.write(QStringLiteral("early"));
    std::atomic<int> signals = 0;
    stream.setReadyHandler([&] { ++signals; }); // something already waits: called at once
    EXPECT_EQ(signals.load(), 1);
    writer.write(QStringLiteral("later"));
    writer.finish();
    EXPECT_EQ(signals.load(), 3);
    EXPECT_EQ(stream.tryNext(), Next::ofChunk(QStringLiteral("early")));
    EXPECT_EQ(stream.tryNext(), Next::ofChunk(QStringLiteral("later")));
    EXPECT_EQ(stream.tryNext(), Next::ofEnd());
}

// nullopt, unlike an end, means that more may still come.
TEST(CompanionChunkStream, TryNextGivesNothingWhileOpenAndEmpty)
{
    auto [stream, writer] = CompanionChunkStream::open();
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    writer.finish();
    EXPECT_EQ(stream.tryNext(), Next::ofEnd());
}

// The handler holds a copy of the stream whose state holds the handler, which forms a cycle; the
// weak pointer shows the handler lives on after a write and is destroyed at finish(), which breaks
// the cycle.
TEST(CompanionChunkStream, TheEndLetsGoOfTheReadyHandler)
{
    auto [stream, writer] = CompanionChunkStream::open();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    // A handler that holds the stream itself, as an event-loop consumer's does.
    stream.setReadyHandler([stream, held] { (void)stream.bufferedSize(); });
    held.reset();
    writer.write(QStringLiteral("a"));
    EXPECT_FALSE(watch.expired());
    writer.finish();
    EXPECT_TRUE(watch.expired());
}

// A handler dropped through reset() before the cancel never runs, and a second cancel() does not
// run the kept one again.
TEST(Cancellation, HandlersRunOnceAndLateOnesRunAtOnce)
{
    CancellationSource source;
    const CancellationToken token = source.token();
    int first = 0;
    int removed = 0;
    const CancellationRegistration kept = token.onCancel([&] { ++first; });
    CancellationRegistration dropped = token.onCancel([&] { ++removed; });
    dropped.reset();
    EXPECT_FALSE(token.isCancelled());
    source.cancel();
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    // A handler added after the cancel runs at once, and since nothing is left to remove, the
    // registration it returns is null.
    EXPECT_EQ(token.onCancel([&] { ++late; }), nullptr);
    EXPECT_EQ(late, 1);
    EXPECT_FALSE(CancellationToken().isCancelled());
}

} // namespace
