/*
 * Tests HarnessEventRelay as its consumer sees it: events go in through emit, time moves only by a
 * manual clock, and each check reads what reached the sink. Every relay call and every read of the
 * sink runs inside a sync on the relay's SerialQueue, so the test waits for that work before it
 * checks anything. The expected rules: the first non-empty text passes at once, later texts are
 * held up to 60 ms with only the newest kept, repeated phases drop, and activity passes at most
 * once per 250 ms.
 */
#include "DecoderTestSupport.h"

#include "decoding/HarnessEventRelay.h"
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

using namespace pindrel;
using namespace pindrel::test;
using namespace std::chrono_literals;

namespace {

// A relay on a queue with a manual clock; every call runs on the queue, as the relay requires.
class Relay : public testing::Test {
protected:
    void emit(const HarnessEvent& event)
    {
        queue.sync([&] { relay.emit(event); });
    }
    void flush()
    {
        queue.sync([&] { relay.flush(); });
    }
    void advance(Clock::Duration by)
    {
        clock->advance(by);
        // The empty sync waits until the queue has run whatever the new clock time made due, so
        // the following check sees it.
        queue.sync([] {});
    }
    // What the sink received since the last call.
    QStringList received()
    {
        // std::exchange on the queue returns the list and empties it in one step, so each check
        // sees only what arrived since the previous one.
        return queue.sync([&] { return std::exchange(sunk, {}); });
    }

    // Members are built in declaration order: the clock before the queue that reads it, and the
    // queue and sunk before the relay that runs on the one and writes the other.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SerialQueue queue{QStringLiteral("test.relay"), clock};
    QStringList sunk; // touched only on the queue
    HarnessEventRelay relay{queue, [this](const HarnessEvent& event) { sunk << describe(event); }};
};

HarnessToolActivity tool()
{
    return HarnessToolActivity{QStringLiteral("t"), QStringLiteral("Bash"), HarnessToolStatus::running, {}, {}, {}};
}

TEST_F(Relay, PassesTheFirstTextAtOnceAndOnlyTheNewestOfLaterOnes)
{
    emit(HarnessEvent::text(QStringLiteral("a")));
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:a")});
    advance(10ms);
    emit(HarnessEvent::text(QStringLiteral("ab")));
    advance(10ms);
    emit(HarnessEvent::text(QStringLiteral("abc")));
    advance(49ms); // 59 ms after the second text
    EXPECT_EQ(received(), QStringList());
    // The hold lasts 60 ms from the first held text ("ab" at 10 ms), so "abc" goes out at 70 ms
    // although it was held only 50 ms.
    advance(1ms);
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:abc")});
    advance(1s);
    EXPECT_EQ(received(), QStringList());
    // A new window opens with the next text.
    emit(HarnessEvent::text(QStringLiteral("abcd")));
    // This text waits the full 60 ms, unlike "a", because a non-empty text has already gone out.
    advance(60ms);
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:abcd")});
}

TEST_F(Relay, HoldsAnEmptyTextLikeALaterOne)
{
    // An empty text is held even though no text has gone out yet, and "x" below still passes at
    // once.
    emit(HarnessEvent::text(QString()));
    EXPECT_EQ(received(), QStringList());
    advance(60ms);
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:")});
    emit(HarnessEvent::text(QStringLiteral("x")));
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:x")});
}

TEST_F(Relay, DropsRepeatedPhases)
{
    for (const char* phase : {"Thinking", "Thinking", "Responding", "Thinking", "Thinking"})
        emit(HarnessEvent::phase(QString::fromLatin1(phase)));
    EXPECT_EQ(received(), (QStringList{QStringLiteral("phase:Thinking"), QStringLiteral("phase:Responding"),
                                       QStringLiteral("phase:Thinking")}));
}

TEST_F(Relay, ReasoningToolAndSessionFlushAHeldTextFirstButAPhaseOvertakesIt)
{
    const struct {
        HarnessEvent event;
        const char* described;
    } cases[] = {
        {HarnessEvent::reasoning(QStringLiteral("why")), "reasoning:why"},
        {HarnessEvent::tool(tool()), "tool:t Bash running"},
        {HarnessEvent::session(QStringLiteral("s1")), "session:s1"},
    };
    // The first text passes at once and is discarded, so each text in the loop is held when its
    // phase and the flushing event follow.
    emit(HarnessEvent::text(QStringLiteral("first")));
    received();
    int n = 0;
    for (const auto& c : cases) {
        const QString text = QStringLiteral("text %1").arg(++n);
        emit(HarnessEvent::text(text));
        emit(HarnessEvent::phase(QStringLiteral("phase %1").arg(n)));
        emit(c.event);
        EXPECT_EQ(received(), (QStringList{QStringLiteral("phase:phase %1").arg(n), QStringLiteral("text:") + text,
                                           QString::fromLatin1(c.described)}));
    }
    advance(1s); // the scheduled flush step finds nothing held
    EXPECT_EQ(received(), QStringList());
}

TEST_F(Relay, PassesActivityAtMostEveryQuarterSecond)
{
    emit(HarnessEvent::activity());
    advance(100ms);
    emit(HarnessEvent::activity());
    advance(100ms);
    emit(HarnessEvent::activity());
    // Activities come at 0, 100, 200 and 250 ms; only those at 0 and 250 ms reach the sink.
    advance(50ms);
    emit(HarnessEvent::activity());
    EXPECT_EQ(received(), (QStringList{QStringLiteral("activity"), QStringLiteral("activity")}));
}

TEST_F(Relay, ActivityDoesNotFlushAHeldText)
{
    emit(HarnessEvent::text(QStringLiteral("a")));
    emit(HarnessEvent::text(QStringLiteral("ab")));
    emit(HarnessEvent::activity());
    EXPECT_EQ(received(), (QStringList{QStringLiteral("text:a"), QStringLiteral("activity")}));
}

TEST_F(Relay, FlushPassesAHeldTextOnceAndNothingOtherwise)
{
    flush();
    EXPECT_EQ(received(), QStringList());
    emit(HarnessEvent::text(QStringLiteral("a")));
    emit(HarnessEvent::text(QStringLiteral("ab")));
    // The first flush sends the held "ab"; the second flush and the send scheduled 60 ms after the
    // hold find nothing left.
    flush();
    flush();
    advance(1s);
    EXPECT_EQ(received(), (QStringList{QStringLiteral("text:a"), QStringLiteral("text:ab")}));
}

TEST_F(Relay, CarriesADecodedTurnToTheConsumerWithTheFinalTextLast)
{
    // The runner's shape: chunks decoded on the queue, every decoder event through the relay, one
    // flush at the end.
    HarnessStreamDecoder decoder(HarnessKind::claude, [this](const HarnessEvent& event) { relay.emit(event); });
    QByteArray output = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m"}}})"
                        "\n";
    for (const char* delta : {"One", " two", " three"})
        output += R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")"
                  + QByteArray(delta) + "\"}}}\n";
    queue.sync([&] {
        decoder.append(output);
        decoder.finish();
    });
    // With the clock never moved, only the first activity passes, the repeated Responding phases
    // drop, and the two grown texts stay held.
    EXPECT_EQ(received(), (QStringList{QStringLiteral("activity"), QStringLiteral("phase:Thinking"),
                                       QStringLiteral("phase:Responding"), QStringLiteral("text:One")}));
    queue.sync([&] { relay.flush(); });
    EXPECT_EQ(received(), QStringList{QStringLiteral("text:One two three")});
}

} // namespace
