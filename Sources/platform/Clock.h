#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pindrel {

// The program's two clocks, both injected wherever time is read, so that tests control it:
// - Clock, monotonic: durations (watchdog limits, debounces, throttles, idle limits, timers of a
//   SerialQueue). It never jumps; its readings mean nothing outside the running process.
// - WallClock, the calendar: dates that are stored, shown or compared with dates from elsewhere
//   (message dates, lease expiry, cache ages). It may jump when the system time is set.
// Durations are std::chrono durations throughout.

// The monotonic clock. Tests inject a ManualClock so that durations pass instantly and
// deterministically.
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

// The calendar clock.
class WallClock {
public:
    using Duration = std::chrono::system_clock::duration;
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;
    virtual TimePoint now() const = 0;

    // The process-wide system clock (std::chrono::system_clock).
    static std::shared_ptr<WallClock> system();
};

class SystemWallClock final : public WallClock {
public:
    TimePoint now() const override;
};

// A calendar clock for tests: shows `start` until it is set or advanced.
class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(TimePoint start) : m_now(start) {}
    TimePoint now() const override;
    void set(TimePoint to);
    void advance(Duration by);

private:
    mutable std::mutex m_mutex;
    TimePoint m_now;
};

} // namespace pindrel
