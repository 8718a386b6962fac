#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pindrel {

// A monotonic clock. Durations inside a run (watchdog limits, debounces, throttles) are measured on
// it; tests inject a ManualClock so that those durations pass instantly and deterministically.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // True when time only moves through advance() (a test clock): queues then never arm real timers
    // for it and instead re-check their due tasks whenever the clock moves.
    virtual bool isManual() const { return false; }

    // Called (on the advancing thread) whenever a manual clock moves. Returns a token; the listener
    // stays registered while the token lives.
    using Listener = std::function<void()>;
    virtual std::shared_ptr<void> addListener(Listener) { return nullptr; }

    // The process-wide system uptime clock.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
};

// A clock for tests: starts at an arbitrary point and moves only when told.
class ManualClock final : public Clock {
public:
    TimePoint now() const override;
    bool isManual() const override { return true; }
    std::shared_ptr<void> addListener(Listener listener) override;

    // Moves time forward and tells every listening queue to run what became due.
    void advance(Duration by);

private:
    mutable std::mutex m_mutex;
    TimePoint m_now{std::chrono::hours(1)};
    std::vector<std::weak_ptr<Listener>> m_listeners;
};

} // namespace pindrel
