/*
 * Exercises the swscale wrapper from its parameters to the scaled picture. Two SwsFrameParams, the
 * flags and an optional pair of numbers form a SwsCtxParams, and a SafeSwsContext is built from
 * that. The parameter tests pin down when two sets count as equal and when the flags are replaced.
 * The scaling test compares the wrapper's output byte for byte with a context made directly
 * through sws_getContext, then checks the state after Reset. Conversions that cannot be done must
 * leave a wrapper without a scaler.
 */
#include <Proc/Wrappers/SafeSwsContext.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// Allocates a picture and fills it with a repeatable pattern that varies by row, column and plane,
// so that a shifted row or swapped plane would show up in a comparison.
SafeFrame MakeFrame(int width, int height, AVPixelFormat format)
{
    SafeFrame frame;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    EXPECT_EQ(av_frame_get_buffer(frame.Get(), 0), 0);
    for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
        // Planes after the first use the chroma height, rounded up: 32 rows become 16 in 4:2:0 and
        // stay 32 in 4:2:2.
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, av_pix_fmt_desc_get(format)->log2_chroma_h);
        for (int row = 0; row < rows; ++row) {
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                // The sum wraps modulo 256. Row 2, column 5 of plane 1 gets 14 + 15 + 1 = 30. The
                // column runs to the line size, so padding bytes are initialised too.
                frame->data[plane][row * frame->linesize[plane] + x] = static_cast<std::uint8_t>(row * 7 + x * 3 + plane);
            }
        }
    }
    return frame;
}

TEST(SafeSwsContextTest, GetAVFrameRefRaisesOnNull)
{
    try {
        GetAVFrameRef(nullptr);
        FAIL() << "no exception";
    } catch (const ProcException& exception) {
        // The error text and function name are attached as Boost error info. Both are part of what
        // is tested, so renaming the function or rewording the message breaks this test.
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "AVFrame pointer is null");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "GetAVFrameRef");
    }
    const SafeFrame frame;
    // The result refers to the very frame passed in, not to a copy.
    EXPECT_EQ(&GetAVFrameRef(frame.Get()), frame.Get());
}

TEST(SafeSwsContextTest, ParamsFromFramesAndPointFlagsForEqualSizes)
{
    SafeFrame frame = MakeFrame(64, 32, AV_PIX_FMT_YUV422P);
    frame->colorspace = AVCOL_SPC_BT709;
    const SwsFrameParams fromFrame(frame);
    EXPECT_EQ(fromFrame, (SwsFrameParams{64, 32, AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, 0}));
    // The last member takes part in the comparison: 0 against 1 is enough to make two otherwise
    // equal sets differ.
    EXPECT_NE(fromFrame, (SwsFrameParams{64, 32, AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, 1}));

    const SwsFrameParams sameSize{64, 32, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, 0};
    const SwsFrameParams otherSize{32, 16, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, 0};
    // With 64 x 32 on both sides there is nothing to interpolate, and the requested flag gives way
    // to SWS_POINT. With a 32 x 16 destination the request is kept.
    EXPECT_EQ(SwsCtxParams(fromFrame, sameSize, SWS_FAST_BILINEAR, std::nullopt).flags, SWS_POINT);
    EXPECT_EQ(SwsCtxParams(fromFrame, otherSize, SWS_FAST_BILINEAR, std::nullopt).flags, SWS_FAST_BILINEAR);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SwsCtxParams plain(fromFrame, otherSize, 1, std::nullopt);
    EXPECT_EQ(plain, SwsCtxParams(fromFrame, otherSize, 1, std::nullopt));
    // A missing pair is not the same as a pair of zeros.
    EXPECT_NE(plain, SwsCtxParams(fromFrame, otherSize, 1, std::pair{0.0, 0.0}));
    EXPECT_EQ(SwsCtxParams(fromFrame, otherSize, 1, std::pair{1.0, 2.0}),
              SwsCtxParams(fromFrame, otherSize, 1, std::pair{1.0, 2.0}));
    // NaN is unequal to itself, so two sets holding it never match even when built from the same
    // arguments.
    EXPECT_NE(SwsCtxParams(fromFrame, otherSize, 1, std::pair{nan, 2.0}),
              SwsCtxParams(fromFrame, otherSize, 1, std::pair{nan, 2.0}));
}

TEST(SafeSwsContextTest, ScalesLikeSwscaleItself)
{
    const SafeFrame source = MakeFrame(64, 32, AV_PIX_FMT_YUV422P);
    const SafeFrame ours = MakeFrame(64, 32, AV_PIX_FMT_YUV420P);
    const SafeFrame reference = MakeFrame(64, 32, AV_PIX_FMT_YUV420P);

    // Both frames are 64 x 32, so these parameters end up with SWS_POINT in place of the flag
    // given here.
    const SwsCtxParams params(SwsFrameParams(source), SwsFrameParams(ours), SWS_FAST_BILINEAR, std::nullopt);
    SafeSwsContext scaler;
    EXPECT_FALSE(scaler.HasScaler());
    SafeSwsContext built(params);
    // Swapping hands the built scaler over and leaves the empty state in the temporary.
    scaler.Swap(built);
    ASSERT_TRUE(scaler.HasScaler());
    EXPECT_FALSE(built.HasScaler());
    EXPECT_TRUE(scaler.IsBuiltFor(params));
    // The result is the number of rows written, here the full height of 32.
    EXPECT_EQ(scaler.Scale(SwsSource(*source.Get()), 0, 32, SwsDestination(*ours.Get())), 32);

    // Uses SWS_POINT because that is what the wrapper chose for equal sizes. Any other flag could
    // give different bytes.
    SwsContext* direct = sws_getContext(64, 32, AV_PIX_FMT_YUV422P, 64, 32, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                        nullptr, nullptr);
    ASSERT_NE(direct, nullptr);
    sws_scale(direct, source->data, source->linesize, 0, 32, reference->data, reference->linesize);
    sws_freeContext(direct);
    for (int plane = 0; plane < 3; ++plane) {
        // The 4:2:0 chroma planes are half the size each way, 32 x 16.
        const int rows = plane == 0 ? 32 : 16;
        const int width = plane == 0 ? 64 : 32;
        for (int row = 0; row < rows; ++row) {
            // Rows are compared over their visible width, as the bytes up to the line size are not
            // part of the picture.
            ASSERT_EQ(std::memcmp(ours->data[plane] + row * ours->linesize[plane],
                                  reference->data[plane] + row * reference->linesize[plane], width),
                      0)
                << "plane " << plane << " row " << row;
        }
    }

    scaler.Reset();
    EXPECT_FALSE(scaler.HasScaler());
    EXPECT_FALSE(scaler.GetParams().has_value());
    // Scaling without a scaler reports a negative result rather than failing hard.
    EXPECT_LT(scaler.Scale(SwsSource(*source.Get()), 0, 32, SwsDestination(*ours.Get())), 0);
}

TEST(SafeSwsContextTest, NoScalerForImpossibleConversions)
{
    const SwsFrameParams source{64, 32, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, 0};
    for (const SwsFrameParams& destination :
         {SwsFrameParams{64, 32, AV_PIX_FMT_PAL8, AVCOL_SPC_UNSPECIFIED, 0},
          SwsFrameParams{64, 32, AV_PIX_FMT_NONE, AVCOL_SPC_UNSPECIFIED, 0},
          SwsFrameParams{0, 32, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, 0},
          SwsFrameParams{64, -5, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, 0}}) {
        // Construction does not throw for these destinations, so a caller has to ask HasScaler.
        // PAL8 is a format swscale can read but not write; the others lack a format or a positive
        // size.
        const SafeSwsContext scaler(SwsCtxParams(source, destination, SWS_FAST_BILINEAR, std::nullopt));
        EXPECT_FALSE(scaler.HasScaler()) << destination.format << " " << destination.width;
    }
}

} // namespace
