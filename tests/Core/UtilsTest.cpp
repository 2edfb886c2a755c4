/*
 * Checks that nanoseconds become floating-point seconds with fraction and sign kept: 1,500,000,000
 * ns gives 1.5 and 250 ns gives 250e-9.
 */
#include <Korvel/Core/Utils.h>

#include <gtest/gtest.h>

namespace {

TEST(UtilsTest, ToFPSecondsConvertsNanoseconds)
{
    using std::chrono::nanoseconds;
    EXPECT_DOUBLE_EQ(Korvel::Core::Utils::ToFPSeconds(nanoseconds(0)), 0.0);
    EXPECT_DOUBLE_EQ(Korvel::Core::Utils::ToFPSeconds(nanoseconds(1'500'000'000)), 1.5);
    EXPECT_DOUBLE_EQ(Korvel::Core::Utils::ToFPSeconds(nanoseconds(250)), 250e-9);
    EXPECT_DOUBLE_EQ(Korvel::Core::Utils::ToFPSeconds(nanoseconds(-2'000'000'000)), -2.0);
}

} // namespace
