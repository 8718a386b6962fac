#pragma once

#include "decoding/HarnessEvent.h"
#include "platform/Clock.h"

#include <chrono>
#include <functional>
#include <memory>

namespace pindrel {

class SerialQueue;

// Sits between a run's event sources (the stream decoder and the runner's own phases) and the run's
// consumer, and thins the stream so that a consumer on the main thread is not flooded while a harness
// streams tokens:
// - a phase equal to the last one passed on is dropped;
// - the first non-empty answer text passes at once; every later one is held for up to 0.06 s, and
//   only the newest held text is passed on (texts are cumulative, so nothing is lost);
// - reasoning, tool and session events first pass on a held text, then themselves;
// - bare activity signs pass at most once per 0.25 s; they never flush a held text.
//
// Every call, and the sink, runs on the run's serial queue; emit() and flush() must be called only
// there. Time is read from the queue's clock, so tests drive the debounce with a ManualClock. The
// runner calls flush() once at the end of the run, before it delivers the completion, so the consumer
// always sees the final text. A debounce step that is still scheduled keeps the relay's state (and the
// sink) alive until it has run; after the final flush() it finds nothing to pass on.
class HarnessEventRelay {
public:
    using Sink = std::function<void(const HarnessEvent&)>;

    static constexpr Clock::Duration textDebounce = std::chrono::milliseconds(60);
    static constexpr Clock::Duration activityInterval = std::chrono::milliseconds(250);

    // The queue must outlive the relay.
    HarnessEventRelay(SerialQueue& queue, Sink sink);
    ~HarnessEventRelay();

    HarnessEventRelay(const HarnessEventRelay&) = delete;
    HarnessEventRelay& operator=(const HarnessEventRelay&) = delete;

    // Passes one event on, holds it back or drops it.
    void emit(const HarnessEvent& event);
    // Passes the held answer text on now, if there is one.
    void flush();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace pindrel
