#include "app/Timestamp.h"


#include <algorithm>
#include <cmath>

namespace pindrel {

Timestamp Timestamp::fromSystemTime(std::chrono::system_clock::time_point time)
{
    // Whole seconds and the fraction apart, so a whole second since 2001 is exact.
    using namespace std::chrono;
    const auto sinceReference = duration_cast<nanoseconds>(time.time_since_epoch())
        - duration_cast<nanoseconds>(seconds(static_cast<int64_t>(referenceDateUnixSeconds)));
    const auto whole = floor<seconds>(sinceReference);
    const auto fraction = sinceReference - whole;
    return Timestamp{static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9};
}

Timestamp Timestamp::fromDateTime(const QDateTime& dateTime)
{
    return Timestamp{static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0 - referenceDateUnixSeconds};
}

std::chrono::system_clock::time_point Timestamp::toSystemTime() const
{
    using namespace std::chrono;
    // Clamp to what the clock can represent (about 292 years either side of 1970).
    const double limit = 8.0e9;
    const double value = std::isnan(secondsSinceReferenceDate) ? 0.0 : std::clamp(secondsSinceReferenceDate, -limit, limit);
    // Whole seconds and the fraction apart, as fromSystemTime reads them: converting the whole number
    // of nanoseconds through a double would round it to a multiple of 128, and the trip back could
    // land on the next representable instant.
    const double whole = std::floor(value);
    const auto fraction = nanoseconds(std::llround((value - whole) * 1e9));
    const auto reference = seconds(static_cast<int64_t>(referenceDateUnixSeconds));
    return system_clock::time_point(
        duration_cast<system_clock::duration>(reference + seconds(static_cast<int64_t>(whole)) + fraction));
}

QDateTime Timestamp::toDateTime() const
{
    const double ms = std::round((secondsSinceReferenceDate + referenceDateUnixSeconds) * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::clamp(ms, -8.0e15, 8.0e15)), Qt::UTC);
}

double Timestamp::secondsSince(const Timestamp& earlier) const
{
    const double seconds = secondsSinceReferenceDate - earlier.secondsSinceReferenceDate;
    return seconds > 0 ? seconds : 0.0;
}

} // namespace pindrel
