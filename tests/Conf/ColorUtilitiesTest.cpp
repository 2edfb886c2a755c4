/*
 * Tests how ValidateColorSpace replaces unspecified or invalid colour numbers and keeps the valid
 * ones. The table covers the overload that takes a picture size, a second test the one without a
 * size, and a sweep checks both for valid and stable results. The three numbers of a ColorSpace
 * stand in the order primaries, transfer, matrix.
 */
#include <Korvel/Conf/ColorUtilities.h>

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace Korvel::Conf;

bool AllValid(const ColorSpace& colorSpace)
{
    return IsValidColorPrimaries(colorSpace.primaries) && IsValidTransferFunction(colorSpace.transfer) &&
           IsValidYCbCrMatrix(colorSpace.matrix);
}

// FFmpeg's numbering: 1 BT.709, 2 unspecified, 5 BT.470BG, 6 SMPTE 170M, 9 BT.2020 (primaries,
// non-constant matrix), 16 PQ transfer.
struct ValidationCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    ColorSpace input;
    unsigned width;
    unsigned height;
    ColorSpace expected;
};

class ValidateBySize : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateBySize, FillsWhatIsMissing)
{
    const ValidationCase& c = GetParam();
    EXPECT_EQ(ValidateColorSpace(c.input, c.width, c.height), c.expected);
}

// Untagged 720x576 gets 6, yet 1280x576 and 720x720 get 1, so a large width or a large height
// alone is enough for BT.709. Size 0x0 counts as small.
INSTANTIATE_TEST_SUITE_P(
    ColorUtilities, ValidateBySize,
    testing::Values(ValidationCase{"UntaggedPal", {2, 2, 2}, 720, 576, {6, 6, 6}},
                    ValidationCase{"UntaggedSmall", {2, 2, 2}, 320, 240, {6, 6, 6}},
                    ValidationCase{"UntaggedHd", {2, 2, 2}, 1920, 1080, {1, 1, 1}},
                    ValidationCase{"UntaggedWideSd", {2, 2, 2}, 1280, 576, {1, 1, 1}},
                    ValidationCase{"UntaggedTallSd", {2, 2, 2}, 720, 720, {1, 1, 1}},
                    ValidationCase{"MatrixOnlyKept", {2, 2, 5}, 720, 288, {6, 6, 5}},
                    ValidationCase{"TaggedUhdKept", {9, 16, 9}, 3840, 2160, {9, 16, 9}},
                    ValidationCase{"ReservedReplaced", {3, 0, 3}, 1920, 1080, {1, 1, 1}},
                    ValidationCase{"OutOfRangeReplaced", {-1, 99, 1000}, 640, 480, {6, 6, 6}},
                    ValidationCase{"ZeroSize", {2, 2, 2}, 0, 0, {6, 6, 6}}),
    [](const testing::TestParamInfo<ValidationCase>& param) { return param.param.name; });

TEST(ColorUtilities, WithoutSizeFollowsTheMatrix)
{
    // Without a size, 1 is the fallback, but a given matrix of 6 or 5 pulls the missing primaries
    // and transfer to 6.
    EXPECT_EQ(ValidateColorSpace({2, 2, 2}), (ColorSpace{1, 1, 1}));
    EXPECT_EQ(ValidateColorSpace({2, 2, 6}), (ColorSpace{6, 6, 6}));
    EXPECT_EQ(ValidateColorSpace({2, 2, 5}), (ColorSpace{6, 6, 5}));
    EXPECT_EQ(ValidateColorSpace({9, 16, 9}), (ColorSpace{9, 16, 9}));
}

TEST(ColorUtilities, EveryResultValidAndStable)
{
    // 27 * 23 * 19 = 11799 inputs, among them negative and reserved numbers.
    for (int primaries = -2; primaries <= 24; ++primaries) {
        for (int transfer = -2; transfer <= 20; ++transfer) {
            for (int matrix = -2; matrix <= 16; ++matrix) {
                const ColorSpace input{primaries, transfer, matrix};
                for (const auto& [width, height] : {std::pair{720u, 576u}, std::pair{1920u, 1080u}}) {
                    const ColorSpace once = ValidateColorSpace(input, width, height);
                    ASSERT_TRUE(AllValid(once)) << input.ToString();
                    // Validating a result again must change nothing, so callers may validate
                    // twice.
                    ASSERT_EQ(ValidateColorSpace(once, width, height), once) << input.ToString();
                    ASSERT_EQ(ValidateColorSpace(input, width, height), once) << "deterministic";
                }
                const ColorSpace once = ValidateColorSpace(input);
                ASSERT_TRUE(AllValid(once)) << input.ToString();
                ASSERT_EQ(ValidateColorSpace(once), once) << input.ToString();
            }
        }
    }
}

} // namespace
