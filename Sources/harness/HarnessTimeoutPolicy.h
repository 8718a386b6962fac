#pragma once

namespace pindrel {

// The time limits the run watchdog enforces, in seconds.
struct HarnessTimeoutPolicy {
    double startup = 300;      // longest silence before the run's first activity
    double idle = 300;         // longest silence between activities once one was seen
    double tool = 900;         // longest silence while a tool call is running
    double maximum = 1800;     // longest total run time
    double checkInterval = 0.5; // period of the watchdog check

    bool operator==(const HarnessTimeoutPolicy&) const = default;
};

} // namespace pindrel
