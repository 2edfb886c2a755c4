#include <Korvel/FF/HardwareDeviceStandIn.h>
#include <Korvel/FF/SafeBuffer.h>

extern "C" {
#include <libavutil/buffer.h>
}

#include <gtest/gtest.h>

namespace {

using namespace Korvel::FF;

TEST(SafeBufferTest, StandInDeviceReportsItsConstraints)
{
    HWFramesConstraints constraints;
    constraints.validHwFormats = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA};
    constraints.validSwFormats = {AV_PIX_FMT_NV12};
    constraints.maxWidth = 4096;
    AVBufferRef* device = StandIns::CreateStandInDevice(constraints);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(StandIns::IsStandInDevice(device));
    {
        const SafeBuffer buffer(device);
        EXPECT_EQ(av_buffer_get_ref_count(device), 2);
        const auto got = buffer.GetFramesConstraints(nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->validHwFormats, constraints.validHwFormats);
        EXPECT_EQ(got->validSwFormats, constraints.validSwFormats);
        EXPECT_EQ(got->maxWidth, 4096);
    }
    EXPECT_EQ(av_buffer_get_ref_count(device), 1);
    av_buffer_unref(&device);
}

TEST(SafeBufferTest, EmptyHolderAndPlainBufferGiveNoConstraints)
{
    const SafeBuffer empty(nullptr);
    EXPECT_EQ(empty.Get(), nullptr);
    EXPECT_EQ(empty.GetFramesConstraints(nullptr), nullptr);
    EXPECT_FALSE(StandIns::IsStandInDevice(nullptr));

    // A buffer that is no device: only stand-in devices are recognised, so it must not be read
    // as one. Our FFmpeg has no device type, so a real device can't be made here.
    AVBufferRef* plain = av_buffer_allocz(64);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(StandIns::IsStandInDevice(plain));
    av_buffer_unref(&plain);
}

TEST(SafeBufferTest, ReleasedStandInIsForgotten)
{
    AVBufferRef* device = StandIns::CreateStandInDevice({});
    const AVBufferRef copy = *device;
    av_buffer_unref(&device);
    EXPECT_FALSE(StandIns::IsStandInDevice(&copy));
}

} // namespace
