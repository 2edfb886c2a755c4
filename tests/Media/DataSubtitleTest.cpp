/*
 * Checks how DataSubtitleFF turns an AVSubtitle's times into a time stamp and duration in
 * microseconds, and that it adopts the rectangle array instead of copying it.
 */
#include <Korvel/Media/DataFactories.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace Korvel;

// Marks an unknown time or duration; it is the same value as AV_NOPTS_VALUE.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Times: pts in microseconds, display times in milliseconds after it.
TEST(DataSubtitleFF, TimesComeFromPtsAndTheDisplayTimes)
{
    struct Case {
        std::int64_t pts;
        std::uint32_t start, end;
        std::int64_t timeStamp, duration;
    };
    // First row: 1000000 + 500 * 1000 = 1500000, lasting (1500 - 500) * 1000 = 1000000. A sum past
    // the range stops at kMax, and an end before the start or at the 32-bit maximum gives no
    // duration.
    const std::vector<Case> cases{
        {1000000, 500, 1500, 1500000, 1000000},
        {AV_NOPTS_VALUE, 0, 100, kNone, 100000},
        {kMax - 10, 1000, 2000, kMax, 1000000},
        {0, 2000, 1000, 2000000, kNone},
        {0, 0, std::numeric_limits<std::uint32_t>::max(), 0, kNone},
    };
    for (const Case& c : cases) {
        AVSubtitle subtitle{};
        subtitle.pts = c.pts;
        subtitle.start_display_time = c.start;
        subtitle.end_display_time = c.end;
        const auto item = Media::DataSubtitleFF::Create(subtitle);
        EXPECT_EQ(item->GetTimeStamp(), c.timeStamp) << c.pts;
        EXPECT_EQ(item->GetDuration(), c.duration) << c.pts;
    }
}

TEST(DataSubtitleFF, TakesOverTheRectangles)
{
    AVSubtitle subtitle{};
    // Allocated with FFmpeg's functions because avsubtitle_free releases rectangles with the
    // matching av_free.
    subtitle.rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
    subtitle.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    subtitle.rects[0]->type = SUBTITLE_ASS;
    subtitle.rects[0]->ass = av_strdup("0,0,Default,,0,0,0,,text");
    subtitle.num_rects = 1;
    const auto item = Media::DataSubtitleFF::Create(subtitle);
    // Equal pointers prove the takeover; the local struct still points to the same memory, so the
    // test doesn't free it.
    EXPECT_EQ(item->GetAVSubtitle().rects, subtitle.rects);
    EXPECT_STREQ(item->GetAVSubtitle().rects[0]->ass, "0,0,Default,,0,0,0,,text");
}

} // namespace
