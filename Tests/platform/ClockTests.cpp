/*
 * Checks two platform helpers. A wall clock is driven by hand in a test or read from the system
 * calendar. A descriptor owner closes what it holds once, either when its last owner goes out of
 * scope or on an explicit close.
 */
#include "platform/Clock.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace pindrel;
using namespace std::chrono_literals;

TEST(WallClock, ManualClockMovesOnlyWhenToldAndTheSystemClockIsTheCalendar)
{
    const WallClock::TimePoint start = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};
    ManualWallClock clock(start);
    EXPECT_EQ(clock.now(), start);
    clock.advance(90s);
    EXPECT_EQ(clock.now(), start + 90s);
    clock.set(start - 24h); // a calendar clock may go back
    EXPECT_EQ(clock.now(), start - 24h);

    // The system's calendar, not its uptime: after 2020 and close to std::chrono::system_clock.
    const auto now = WallClock::system()->now();
    EXPECT_GT(now, WallClock::TimePoint(std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}));
    // A one-hour window allows for any gap between the two reads and still rules out a clock
    // counted from boot or some other epoch.
    EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), 1h);
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce)
{
    int fds[2];
    // A pipe gives two fresh descriptors whose closing can be observed through fcntl; O_CLOEXEC
    // keeps them out of any child process.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int readEnd = fds[0];
    {
        UniqueFd owner(readEnd);
        UniqueFd moved = std::move(owner);
        // After the move the source holds nothing, so only `moved` closes the read end when the
        // scope ends.
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), readEnd);
    }
    EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1) << "closed when its last owner went";
    EXPECT_EQ(errno, EBADF);

    UniqueFd writeEnd(fds[1]);
    EXPECT_EQ(writeEnd.close(), 0);
    EXPECT_FALSE(writeEnd.valid());
    // The second close finds nothing owned and returns 0 without touching the descriptor number.
    EXPECT_EQ(writeEnd.close(), 0) << "closing again does nothing";
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}
