#pragma once

#include <chrono>

namespace pindrel {

// The time limits the run watchdog enforces, measured on the runner's monotonic clock.
struct HarnessTimeoutPolicy {
    using Duration = std::chrono::milliseconds;

    Duration startup = std::chrono::seconds(300);      // longest silence before the run's first activity
    Duration idle = std::chrono::seconds(300);         // longest silence between activities once one was seen
    Duration tool = std::chrono::seconds(900);         // longest silence while a tool call is running
    Duration maximum = std::chrono::seconds(1800);     // longest total run time
    Duration checkInterval = std::chrono::milliseconds(500); // period of the watchdog check

    bool operator==(const HarnessTimeoutPolicy&) const = default;
};

} // namespace pindrel
