/*
 * Pins the 64-bit time sums at the edges of their range. Results clamp to between kNoTime + 1 and
 * kMax, because kNoTime itself marks a missing time and a computed result must not look like one.
 * ItemEnd adds the rules for a missing time stamp or duration.
 */
#include <Proc/Common/TimeArithmetic.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace Korvel::Proc;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TimeArithmetic, ItemEndSaturatesAndKeepsMissingTimes)
{
    struct Case {
        std::int64_t timeStamp, duration, end;
    };
    const Case cases[] = {
        {1000, 40, 1040},
        {-40, 40, 0},
        {kMax - 10, 40, kMax},
        {kMax, kMax, kMax},
        {kNoTime + 1, -5, kNoTime + 1},     // would be INT64_MIN or below
        {0, kNoTime + 1, kNoTime + 1},
        {5, kNoTime, 5},                     // no duration: ends where it starts
        {kNoTime, 40, kNoTime},              // no time stamp: no end
        {kNoTime, kNoTime, kNoTime},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ItemEnd(c.timeStamp, c.duration), c.end) << c.timeStamp << " + " << c.duration;
    }
}

TEST(TimeArithmetic, SumsAndDifferencesNeverGiveTheMissingTime)
{
    EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
    EXPECT_EQ(SaturatingAdd(kNoTime + 1, -1), kNoTime + 1);
    EXPECT_EQ(SaturatingAdd(-1, kNoTime + 1), kNoTime + 1);
    EXPECT_EQ(SaturatingSub(kMax, -1), kMax);
    // 0 - kMax is exactly kNoTime + 1 and needs no clamping, while -2 - kMax lies below the 64-bit
    // range and is clamped to that same value.
    EXPECT_EQ(SaturatingSub(0, kMax), -kMax);
    EXPECT_EQ(SaturatingSub(-2, kMax), kNoTime + 1);
    EXPECT_EQ(SaturatingSub(1000, 400), 600);
}

} // namespace
