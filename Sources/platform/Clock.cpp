/*
 * Implements both clock families: the system clocks read steady_clock and system_clock through
 * process-wide shared instances, while the manual clocks keep a mutex-guarded time point that only
 * set or advance change.
 */
#include "platform/Clock.h"

namespace pindrel {

std::shared_ptr<Clock> Clock::system()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

Clock::TimePoint SystemClock::now() const
{
    // steady_clock's own duration is cast to nanoseconds to match Clock::TimePoint.
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Clock::TimePoint ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::shared_ptr<void> ManualClock::addListener(Listener listener)
{
    // The caller's token is this shared_ptr; the clock keeps only a weak_ptr, so dropping the
    // token unregisters the listener.
    auto shared = std::make_shared<Listener>(std::move(listener));
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(shared);
    return shared;
}

void ManualClock::advance(Duration by)
{
    std::vector<std::shared_ptr<Listener>> live;
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
        // Expired entries are pruned on every advance, and live listeners are copied out as strong
        // pointers so none can vanish while it is called.
        std::erase_if(m_listeners, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : m_listeners) {
            if (auto listener = weak.lock())
                live.push_back(std::move(listener));
        }
    }
    // Never call out while holding the lock.
    for (const auto& listener : live)
        (*listener)();
}

std::shared_ptr<WallClock> WallClock::system()
{
    static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
    return clock;
}

WallClock::TimePoint SystemWallClock::now() const
{
    return std::chrono::system_clock::now();
}

WallClock::TimePoint ManualWallClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualWallClock::set(TimePoint to)
{
    std::lock_guard lock(m_mutex);
    m_now = to;
}

void ManualWallClock::advance(Duration by)
{
    std::lock_guard lock(m_mutex);
    m_now += by;
}

} // namespace pindrel
