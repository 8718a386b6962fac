/*
 * Keeps the relay's working state in a shared State, so a debounce step posted to the queue can
 * still reach it after the relay is gone. emit() sorts events by kind: phases are compared with
 * the last one, texts are held and left to one scheduled step, other kinds flush first, and
 * activity is timed against the queue's clock.
 */
#include "decoding/HarnessEventRelay.h"

#include "platform/SerialQueue.h"

#include <optional>

namespace pindrel {

struct HarnessEventRelay::State {
    State(SerialQueue& queue, Sink sink) : queue(queue), sink(std::move(sink)) {}

    SerialQueue& queue;
    Sink sink;
    // Once set, it stays set, so only the first non-empty text of a run skips the debounce.
    bool sentFirstText = false;
    std::optional<SharedText> pendingText;
    // Ensures at most one debounce step is pending; emit() sets it and the step clears it before
    // flushing.
    bool scheduled = false;
    std::optional<QString> lastPhase;
    std::optional<Clock::TimePoint> lastActivity;

    void pass(const HarnessEvent& event)
    {
        if (sink)
            sink(event);
    }

    void flush()
    {
        if (!pendingText)
            return;
        // The held text is taken and cleared before the sink runs, so a second flush finds nothing
        // to pass on.
        const SharedText text = std::move(*pendingText);
        pendingText.reset();
        pass(HarnessEvent::text(text));
    }
};

HarnessEventRelay::HarnessEventRelay(SerialQueue& queue, Sink sink)
    : m_state(std::make_shared<State>(queue, std::move(sink)))
{
}

HarnessEventRelay::~HarnessEventRelay() = default;

void HarnessEventRelay::emit(const HarnessEvent& event)
{
    State& state = *m_state;
    switch (event.kind()) {
    case HarnessEvent::Kind::phase: {
        // A held text is not flushed first: the phase may overtake an older held text.
        const QString phase = event.string();
        if (state.lastPhase == phase)
            return;
        state.lastPhase = phase;
        state.pass(event);
        return;
    }
    case HarnessEvent::Kind::text:
        // An empty first text does not count as the first; it is held like any later one.
        if (!state.sentFirstText && !event.sharedText().isEmpty()) {
            state.sentFirstText = true;
            state.pass(event);
            return;
        }
        // Each text replaces the held one. With non-empty texts at 0, 10 and 30 ms, the first
        // passes at once, the step posted at 10 ms runs at 70 ms, and it passes only the 30 ms
        // text.
        state.pendingText = event.sharedText();
        if (!state.scheduled) {
            state.scheduled = true;
            // The lambda holds its own copy of the shared state, which keeps the state and the
            // sink alive until the step has run.
            state.queue.postAfter(textDebounce, [held = m_state] {
                held->scheduled = false;
                held->flush();
            });
        }
        return;
    case HarnessEvent::Kind::reasoning:
    case HarnessEvent::Kind::tool:
    case HarnessEvent::Kind::session:
        state.flush();
        state.pass(event);
        return;
    case HarnessEvent::Kind::activity: {
        const Clock::TimePoint now = state.queue.clock().now();
        // The time is only updated when an event passes. With signs at 0, 100 and 260 ms, those at
        // 0 and 260 pass, and the dropped one does not push the window back.
        if (state.lastActivity && now - *state.lastActivity < activityInterval)
            return;
        state.lastActivity = now;
        state.pass(event);
        return;
    }
    }
}

// This does not cancel a pending debounce step; that step later finds nothing held.
void HarnessEventRelay::flush()
{
    m_state->flush();
}

} // namespace pindrel
