/*
 * Tests how FindDecoder picks an FFmpeg decoder from a codec, given as number or text, and an
 * implementation name. Null is the answer when nothing fits. The external AAC decoder and the
 * hiding of decoders are switched through StandIns, whose settings outlast a single test, so each
 * test that changes them has to restore them before it ends.
 */
#include <Korvel/FF/FindDecoderStandIn.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Korvel::Proc;

TEST(FindDecoderTest, SoftwareAndHardwareNamesGiveFFmpegsDecoder)
{
    struct Case {
        AVCodecID id;
        const char* text;
        const char* name;
    };
    for (const Case& c : {Case{AV_CODEC_ID_H264, "h264", "h264"}, Case{AV_CODEC_ID_HEVC, "hevc", "hevc"},
                          Case{AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", "mpeg2video"}, Case{AV_CODEC_ID_PNG, "png", "png"},
                          Case{AV_CODEC_ID_AAC, "aac", "aac"}}) {
        for (const std::string& impl : {ImplNames::FFMPEG, ImplNames::DIRECTX, ImplNames::NVDEC}) {
            const AVCodec* codec = FindDecoder(c.id, impl);
            ASSERT_NE(codec, nullptr) << c.text << " " << impl;
            EXPECT_STREQ(codec->name, c.name);
            // Comparing pointers shows that text and number lead to the very same decoder.
            EXPECT_EQ(FindDecoder(std::string(c.text), impl), codec);
        }
        // DEFAULT and unknown names are not resolved to some fallback, so the caller must pass a
        // concrete implementation name.
        EXPECT_EQ(FindDecoder(c.id, ImplNames::DEFAULT), nullptr);
        EXPECT_EQ(FindDecoder(c.id, "nonsense"), nullptr);
    }
}

TEST(FindDecoderTest, NoDecoderWithoutCodecOrForHardwareOnlyDecoders)
{
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_NONE, ImplNames::FFMPEG), nullptr);
    EXPECT_EQ(FindDecoder(std::string("no-such-codec"), ImplNames::FFMPEG), nullptr);
    // FFmpeg's native AV1 decoder decodes only through a hardware accelerator, none of which our
    // build has.
    ASSERT_NE(avcodec_find_decoder(AV_CODEC_ID_AV1), nullptr);
    // FFmpeg does have this decoder, as the line above asserts, so the null comes from FindDecoder
    // turning it down.
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_AV1, ImplNames::FFMPEG), nullptr);
}

TEST(FindDecoderTest, ExternalAacDecoderOnlyWhenSuppliedAndOnlyForAac)
{
    // Relies on no external decoder being set when the test starts.
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK), nullptr);
    // FFmpeg's fixed-point AAC decoder is a different object from its usual "aac", so the
    // comparisons below can tell which of the two was returned.
    const AVCodec* standIn = avcodec_find_decoder_by_name("aac_fixed");
    ASSERT_NE(standIn, nullptr);
    StandIns::SetFDKDecoder(standIn);
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK), standIn);
    EXPECT_EQ(FindDecoder(std::string("aac"), ImplNames::FFMPEG_FDK), standIn);
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_MP3, ImplNames::FFMPEG_FDK), nullptr);
    StandIns::SetFDKDecoder(nullptr);
    EXPECT_EQ(FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK), nullptr);
}

TEST(FindDecoderTest, HiddenDecoderIsGoneUntilGivenBack)
{
    StandIns::SetFDKDecoder(avcodec_find_decoder_by_name("aac_fixed"));
    StandIns::HideDecoder(AV_CODEC_ID_AAC, true);
    for (const std::string& impl : {ImplNames::FFMPEG, ImplNames::DIRECTX, ImplNames::NVDEC}) {
        EXPECT_EQ(FindDecoder(AV_CODEC_ID_AAC, impl), nullptr) << impl;
        EXPECT_EQ(FindDecoder(std::string("aac"), impl), nullptr) << impl;
    }
    // Hiding works per codec and leaves the external decoder alone, as the next line shows.
    EXPECT_NE(FindDecoder(AV_CODEC_ID_MP3, ImplNames::FFMPEG), nullptr);
    EXPECT_NE(FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK), nullptr);
    // Both settings are restored before the ASSERT below, because a failing ASSERT returns at once
    // and would leave them in place for later tests.
    StandIns::HideDecoder(AV_CODEC_ID_AAC, false);
    StandIns::SetFDKDecoder(nullptr);
    const AVCodec* aac = FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG);
    ASSERT_NE(aac, nullptr);
    EXPECT_STREQ(aac->name, "aac");
}

} // namespace
