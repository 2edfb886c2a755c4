/*
 * Checks the pictures that FramePool::GetBuffer attaches to frames against those of FFmpeg's own
 * allocator. A frame is first given a format and a size, then handed to the pool, which has to
 * fill in its buffer, plane pointers and line sizes. The tests cover the memory layout, the reuse
 * of freed pictures and the refusal of shapes that cannot be allocated.
 */
#include <Proc/Wrappers/FramePool.h>
#include <Proc/Wrappers/SafeTypes.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace Korvel::Proc;

// Leaves the buffer and plane pointers null: av_frame_get_buffer expects a frame without buffers
// and would leak any it already had.
SafeFrame Shaped(AVPixelFormat format, int width, int height)
{
    SafeFrame frame;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    return frame;
}

// The line sizes and plane offsets av_frame_get_buffer gives, for a picture of any origin.
TEST(FramePoolTest, PicturesAreLaidOutAsFFmpegLaysThemOut)
{
    FramePool pool;
    // The odd sizes exercise rounding: 175 x 143 in 4:2:0 has chroma planes of 88 x 72.
    for (const auto& [format, width, height] :
         {std::tuple{AV_PIX_FMT_YUV420P, 1920, 1080}, std::tuple{AV_PIX_FMT_YUV420P, 175, 143},
          std::tuple{AV_PIX_FMT_YUV422P10LE, 176, 144}, std::tuple{AV_PIX_FMT_RGB24, 33, 7},
          std::tuple{AV_PIX_FMT_NV12, 64, 32}, std::tuple{AV_PIX_FMT_GRAY8, 1, 1}}) {
        SafeFrame reference = Shaped(format, width, height);
        ASSERT_EQ(av_frame_get_buffer(reference.Get(), 0), 0);
        SafeFrame pooled = Shaped(format, width, height);
        ASSERT_TRUE(pool.GetBuffer(*pooled.Get())) << format;
        ASSERT_NE(pooled->buf[0], nullptr);
        EXPECT_EQ(pooled->buf[0]->size, reference->buf[0]->size) << format;
        EXPECT_EQ(av_buffer_is_writable(pooled->buf[0]), 1);
        for (int plane = 0; plane < 4; ++plane) {
            EXPECT_EQ(pooled->linesize[plane], reference->linesize[plane]) << format << " plane " << plane;
            EXPECT_EQ(pooled->data[plane] == nullptr, reference->data[plane] == nullptr) << format << " plane " << plane;
            if (reference->data[plane] != nullptr) {
                // The two pictures lie at different addresses, so offsets from the start of each
                // buffer are compared.
                EXPECT_EQ(pooled->data[plane] - pooled->buf[0]->data, reference->data[plane] - reference->buf[0]->data)
                    << format << " plane " << plane;
            }
        }
    }
}

TEST(FramePoolTest, FreedPicturesAreReusedAndOutliveThePool)
{
    auto pool = std::make_unique<FramePool>();
    SafeFrame first = Shaped(AV_PIX_FMT_YUV420P, 64, 32);
    ASSERT_TRUE(pool->GetBuffer(*first.Get()));
    const std::uint8_t* memory = first->data[0];
    // Replacing the frame drops the sole reference to its buffer, which is what lets the pool hand
    // the same memory out again.
    first = SafeFrame();
    SafeFrame second = Shaped(AV_PIX_FMT_YUV420P, 64, 32);
    ASSERT_TRUE(pool->GetBuffer(*second.Get()));
    EXPECT_EQ(second->data[0], memory) << "the freed picture came back";
    SafeFrame other = Shaped(AV_PIX_FMT_YUV420P, 64, 32);
    ASSERT_TRUE(pool->GetBuffer(*other.Get()));
    EXPECT_NE(other->data[0], second->data[0]) << "a picture in use is not handed out twice";

    // A frame still held when the pool goes keeps its picture (ASan sees any misuse).
    pool.reset();
    // The write goes through the plane pointer after the pool is gone, so the memory must live as
    // long as its last reference.
    second->data[0][0] = 1;
    EXPECT_EQ(second->data[0][0], 1);
}

TEST(FramePoolTest, ImpossibleShapesGiveNoPicture)
{
    FramePool pool;
    for (const auto& [format, width, height] : {std::tuple{AV_PIX_FMT_NONE, 64, 32},
                                                std::tuple{AV_PIX_FMT_YUV420P, 0, 32},
                                                std::tuple{AV_PIX_FMT_YUV420P, -64, 32},
                                                std::tuple{AV_PIX_FMT_YUV420P, 1 << 30, 1 << 30}}) {
        // The last shape has 2^60 luma samples, far more than an int can count.
        SafeFrame frame = Shaped(format, width, height);
        EXPECT_FALSE(pool.GetBuffer(*frame.Get())) << format << " " << width;
        // A refused frame must come back without a buffer or plane pointer, so that a caller
        // cannot mistake it for a filled one.
        EXPECT_EQ(frame->buf[0], nullptr);
        EXPECT_EQ(frame->data[0], nullptr);
    }
}

} // namespace
