/*
 * Checks how a pixel format is chosen for scaling: which entries of a candidate list libswscale
 * can handle, and which entry suits a source format best. The expected best format isn't written
 * down by hand but asked of avcodec_find_best_pix_fmt_of_list, run on the same list in FFmpeg's
 * enum. The last cases cover lists and sources that leave nothing to choose.
 */
#include <Korvel/FF/PixelFormatSelection.h>
#include <Korvel/FF/PixelFormats.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <vector>

namespace {

using Korvel::PixFmt;
using namespace Korvel::FF;

TEST(PixelFormatSelectionTest, ScalerFilterDropsWhatSwscaleCannotWriteAndFormatsWithoutEquivalent)
{
    const std::vector<PixFmt> list{PixFmt::PAL8,       PixFmt::YUV420P, PixFmt::GPUSurface, PixFmt::Unsupported,
                                   PixFmt::None,       PixFmt::RGB24,   PixFmt::NV12,       PixFmt::YUV422P,
                                   static_cast<PixFmt>(500)};
    // libswscale reads PAL8 but cannot write it.
    EXPECT_EQ(FilterPixelFormatsForSwScaling(list, false, true),
              (std::vector<PixFmt>{PixFmt::YUV420P, PixFmt::RGB24, PixFmt::NV12, PixFmt::YUV422P}));
    // With the flags swapped a format only has to be readable, so PAL8 stays. Both calls keep the
    // list's order and drop the cast value 500.
    EXPECT_EQ(FilterPixelFormatsForSwScaling(list, true, false),
              (std::vector<PixFmt>{PixFmt::PAL8, PixFmt::YUV420P, PixFmt::RGB24, PixFmt::NV12, PixFmt::YUV422P}));
    EXPECT_TRUE(FilterPixelFormatsForSwScaling({}, false, true).empty());
}

TEST(PixelFormatSelectionTest, BestFormatAgreesWithFFmpeg)
{
    const std::vector<PixFmt> list{PixFmt::YUV420P, PixFmt::YUV422P, PixFmt::YUV444P, PixFmt::NV12,
                                   PixFmt::GRAY8,   PixFmt::RGB24,   PixFmt::BGR24,   PixFmt::GBRP};
    std::vector<AVPixelFormat> ffmpegList;
    for (const PixFmt format : list) {
        ffmpegList.push_back(PixelFormatToFFMPEG(format));
    }
    // FFmpeg's search takes no length and stops at this terminator; without it, it would read past
    // the vector's end.
    ffmpegList.push_back(AV_PIX_FMT_NONE);
    for (const AVPixelFormat source : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P10LE,
                                       AV_PIX_FMT_RGB24, AV_PIX_FMT_PAL8, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUVA420P,
                                       AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGBA}) {
        // FFmpeg also reads this value on entry, as losses to ignore, so it starts at 0 to make
        // every loss count.
        int expectedLoss = 0;
        const AVPixelFormat expected = avcodec_find_best_pix_fmt_of_list(ffmpegList.data(), source, 1, &expectedLoss);
        int loss = -1;
        EXPECT_EQ(FindBestPixelFormatOfList(list, source, true, &loss), PixelFormatKorvelFromFFMPEGSafe(expected))
            << av_get_pix_fmt_name(source);
        EXPECT_EQ(loss, expectedLoss);
    }
    EXPECT_EQ(FindBestPixelFormatOfList(list, AV_PIX_FMT_YUV422P, true, nullptr), PixFmt::YUV422P);
}

TEST(PixelFormatSelectionTest, NothingToChooseGivesUnsupported)
{
    // Starting at -1 shows that the loss is written even when no format is found.
    int loss = -1;
    EXPECT_EQ(FindBestPixelFormatOfList({}, AV_PIX_FMT_YUV420P, true, &loss), PixFmt::Unsupported);
    EXPECT_EQ(loss, 0);
    EXPECT_EQ(FindBestPixelFormatOfList({PixFmt::GPUSurface, PixFmt::Unsupported}, AV_PIX_FMT_YUV420P, true, nullptr),
              PixFmt::Unsupported);
    EXPECT_EQ(FindBestPixelFormatOfList({PixFmt::YUV420P}, AV_PIX_FMT_NONE, true, nullptr), PixFmt::Unsupported);
    // 100000 lies beyond FFmpeg's formats, so it has no descriptor and is treated like
    // AV_PIX_FMT_NONE.
    EXPECT_EQ(FindBestPixelFormatOfList({PixFmt::YUV420P}, static_cast<AVPixelFormat>(100000), true, nullptr),
              PixFmt::Unsupported);
}

} // namespace
