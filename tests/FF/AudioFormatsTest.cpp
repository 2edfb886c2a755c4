/*
 * Tests the translation of FFmpeg's sample formats and channel layouts into the host's values.
 * Sample formats map one to one, with None for unknown numbers. A layout becomes a 64-bit channel
 * mask, and where FFmpeg has no default layout the mask is built from the channel count alone.
 */
#include <Korvel/FF/AudioFormats.h>

#include <gtest/gtest.h>

namespace {

using namespace Korvel;

TEST(AudioFormats, SampleFormats)
{
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(AV_SAMPLE_FMT_FLTP), Conf::SampleFormats::FLTP);
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(AV_SAMPLE_FMT_S16), Conf::SampleFormats::S16);
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(AV_SAMPLE_FMT_S64P), Conf::SampleFormats::S64P);
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(AV_SAMPLE_FMT_NONE), Conf::SampleFormats::None);
    // AV_SAMPLE_FMT_NB is one past the last real format, the first number a range check must
    // refuse.
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(AV_SAMPLE_FMT_NB), Conf::SampleFormats::None);
    EXPECT_EQ(FF::SampleFormatKorvelFromFFMPEG(static_cast<AVSampleFormat>(1000)), Conf::SampleFormats::None);
}

TEST(AudioFormats, DefaultLayouts)
{
    struct Case {
        int channels;
        AVChannelOrder order;
        Conf::ChannelLayout mask; // as FFmpeg's channel_layout.h defines the layouts
    };
    // Without a default layout, n channels give the n lowest bits: 9 gives 0x1FF. 64 is the edge,
    // since shifting a 64-bit 1 by 64 is undefined in C++, and 65 no longer fits and gives 0.
    const Case cases[] = {
        {1, AV_CHANNEL_ORDER_NATIVE, AV_CH_FRONT_CENTER},
        {2, AV_CHANNEL_ORDER_NATIVE, AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT},
        {6, AV_CHANNEL_ORDER_NATIVE,
         AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | AV_CH_BACK_LEFT |
             AV_CH_BACK_RIGHT},
        {8, AV_CHANNEL_ORDER_NATIVE, AV_CH_LAYOUT_7POINT1},
        // No default: unspecified order; the host gets the first nine channel bits, and no mask
        // for more channels than it holds.
        {9, AV_CHANNEL_ORDER_UNSPEC,
         AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | AV_CH_BACK_LEFT |
             AV_CH_BACK_RIGHT | AV_CH_FRONT_LEFT_OF_CENTER | AV_CH_FRONT_RIGHT_OF_CENTER | AV_CH_BACK_CENTER},
        {64, AV_CHANNEL_ORDER_UNSPEC, ~Conf::ChannelLayout{0}},
        {65, AV_CHANNEL_ORDER_UNSPEC, 0},
    };
    for (const Case& c : cases) {
        const AVChannelLayout layout = FF::DefaultAVChannelLayout(c.channels);
        EXPECT_EQ(layout.order, c.order) << c.channels;
        EXPECT_EQ(layout.nb_channels, c.channels);
        EXPECT_EQ(FF::KorvelFromAVChannelLayout(layout), c.mask) << c.channels;
    }
}

// Any other order keeps its channel count in the mask.
TEST(AudioFormats, OtherOrdersKeepTheirChannelCount)
{
    AVChannelLayout custom{};
    // Allocates the channel map, which is why av_channel_layout_uninit has to follow. The map's
    // entries start as unknown channels and are named below.
    ASSERT_EQ(av_channel_layout_custom_init(&custom, 2), 0);
    custom.u.map[0].id = AV_CHAN_FRONT_LEFT;
    custom.u.map[1].id = AV_CHAN_FRONT_RIGHT;
    EXPECT_EQ(FF::KorvelFromAVChannelLayout(custom), AV_CH_LAYOUT_STEREO);
    av_channel_layout_uninit(&custom);
    // Zero-filled means unspecified order with no channels, which has to give an empty mask.
    AVChannelLayout none{};
    EXPECT_EQ(FF::KorvelFromAVChannelLayout(none), 0U);
}

} // namespace
