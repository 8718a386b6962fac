#pragma once

#include <QDateTime>

#include <chrono>
#include <compare>

namespace pindrel {

// A moment as the chat records store it: seconds, with fraction, since 2001-01-01 00:00:00 UTC.
//
// The stored number is kept as it was read, so a date survives any number of load/save round trips
// bit for bit (QDateTime keeps only milliseconds and would shift it on every save).
struct Timestamp {
    double secondsSinceReferenceDate = 0;

    // 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
    static constexpr double referenceDateUnixSeconds = 978307200.0;

    static Timestamp fromSystemTime(std::chrono::system_clock::time_point time);
    static Timestamp fromDateTime(const QDateTime& dateTime);

    std::chrono::system_clock::time_point toSystemTime() const;
    // For display; milliseconds are the finest unit QDateTime keeps.
    QDateTime toDateTime() const;

    // Seconds from `earlier` to this moment, never negative: a wall clock that was set back between
    // the two gives 0.
    double secondsSince(const Timestamp& earlier) const;

    auto operator<=>(const Timestamp&) const = default;
};

} // namespace pindrel
