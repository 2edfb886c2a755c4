/*
 * Tests AvRescale, which computes a * b / c rounded to nearest, and the lookup of a pixel format's
 * bits per channel. Both report failure through their result: AvRescale gives the smallest 64-bit
 * number and the bit lookup gives 0, so callers have to check for these values.
 */
#include <Korvel/FF/Arithmetic.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace Korvel;
using namespace Korvel::FF;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// 1000000 * 1 / 25 gives 40000. A c of 0 or -25, or a b of -1, is refused and gives kMin.
struct RescaleCase {
    std::int64_t a, b, c, expected;
};

class AvRescaleTable : public testing::TestWithParam<RescaleCase> {};

TEST_P(AvRescaleTable, RoundsToNearestAndRefusesWhatCannotBeComputed)
{
    const RescaleCase& c = GetParam();
    EXPECT_EQ(AvRescale(c.a, c.b, c.c), c.expected);
}

// 1000000 * 1001 / 30000 = 33366.67; 1000000 * 1001 / 24000 = 41708.33; 10^18 * 100 / 3 does not
// fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(Arithmetic, AvRescaleTable,
                         testing::Values(RescaleCase{1000000, 1, 25, 40000}, RescaleCase{1000000, 1001, 30000, 33367},
                                         RescaleCase{1000000, 1001, 24000, 41708},
                                         RescaleCase{1000000, 1, 0, kMin}, RescaleCase{1000000, 1, -25, kMin},
                                         RescaleCase{1000000, -1, 25, kMin},
                                         RescaleCase{1000000000000000000, 100, 3, kMin},
                                         RescaleCase{kMax, 1, 1, kMax}));

TEST(Arithmetic, PixelChannelMaximalBits)
{
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::YUV420P), 8);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::YUV420P10), 10);
    // P010 keeps its samples in 16-bit words, but only the 10 bits in use count.
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::P010), 10);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::YUV444P12), 12);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::RGB48), 16);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::RGBA), 8);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::None), 0);
    EXPECT_EQ(GetPixelChannelMaximalBits(PixFmt::GPUSurface), 0);
    // The cast selects the overload that takes a descriptor; a null one gives 0 and is not read.
    EXPECT_EQ(GetPixelChannelMaximalBits(static_cast<const AVPixFmtDescriptor*>(nullptr)), 0);
    // With a descriptor, the lookup also works directly on FFmpeg's own formats.
    EXPECT_EQ(GetPixelChannelMaximalBits(GetPixelFormatDescription(AV_PIX_FMT_GBRP10LE)), 10);
    EXPECT_EQ(GetPixelFormatDescription(AV_PIX_FMT_NONE), nullptr);
}

} // namespace
