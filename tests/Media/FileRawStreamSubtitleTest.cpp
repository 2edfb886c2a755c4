#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/Media/FileRawStream.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using namespace Korvel;
using Korvel::Media::FileRawStream;

std::string DataPath(const std::string& name)
{
    return std::string(QUODRIN_TEST_DATA_DIR) + "/" + name;
}

// What the packet source tells about a subtitle stream beyond FFmpeg's codec parameters: the
// charset of Matroska text subtitles (UTF-8 by the container's definition) and the display a
// DVB stream defines. The DVB fixtures are drawn on the canvases of scripts/make-fixtures.sh,
// 720 x 576 and 1920 x 1080, and FFmpeg's encoder writes a display definition for both.
TEST(FileRawStreamSubtitle, DescriptionCarriesCharsetTimeBaseAndDVBDisplay)
{
    const std::string srtPath =
        (std::filesystem::temp_directory_path() / ("quodrin_source_" + std::to_string(getpid()) + ".srt")).string();
    std::ofstream(srtPath) << "1\n00:00:01,000 --> 00:00:02,000\nCue\n\n";

    struct Case {
        std::string path;
        std::string charset;
        std::int64_t timeBaseDen;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> display;
        // ffprobe -show_packets: the first pts, counted from the stream's start.
        std::int64_t firstTimeStamp;
    };
    const std::vector<Case> cases{
        {DataPath("sub_subrip.mkv"), "UTF-8", 1000, std::nullopt, 500000},
        {DataPath("sub_ass.mkv"), "UTF-8", 1000, std::nullopt, 500000},
        {DataPath("sub_dvdsub.mkv"), "", 1000, std::nullopt, 1000000},
        {DataPath("sub_dvbsub.mkv"), "", 1000, std::pair{720u, 576u}, 1000000},
        {DataPath("sub_dvbsub.ts"), "", 90000, std::pair{720u, 576u}, 0},
        {DataPath("sub_dvbsub_hd.ts"), "", 90000, std::pair{1920u, 1080u}, 0},
        {srtPath, "", 1000, std::nullopt, 1000000},
    };
    for (const Case& c : cases) {
        const auto stream = FileRawStream::Open(c.path, AVMEDIA_TYPE_SUBTITLE);
        const auto format = boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(stream->GetFormatCodecBase());
        ASSERT_TRUE(format) << c.path;
        EXPECT_EQ(format->GetCharsetEncoding(), c.charset) << c.path;
        EXPECT_EQ(format->GetStreamTimebase(), boost::rational<std::int64_t>(1, c.timeBaseDen)) << c.path;
        EXPECT_EQ(format->ExistsDVBWidth(), c.display.has_value()) << c.path;
        EXPECT_EQ(format->ExistsDVBHeight(), c.display.has_value()) << c.path;
        if (c.display) {
            EXPECT_EQ(format->GetDVBWidth(), c.display->first) << c.path;
            EXPECT_EQ(format->GetDVBHeight(), c.display->second) << c.path;
        }
        const auto first = stream->ReadPacket();
        ASSERT_TRUE(first) << "looking for the display leaves the stream at its start: " << c.path;
        EXPECT_EQ(first->GetTimeStamp(), c.firstTimeStamp) << c.path;
    }
    std::remove(srtPath.c_str());
}

// sub_pgs.sup holds one PGS segment per packet, all key packets; its display sets start with a
// composition at 1 s (epoch start), 3 s (normal), 8 s (acquisition point) and 10 s (normal), in
// ffprobe's times, 0, 2, 7 and 9 s from the file's start (1 s). A seek continues at the last
// composition at or before the target that starts an epoch or an acquisition point, so that the
// whole display set comes.
TEST(FileRawStreamSubtitle, PGSSeekLandsOnACompositionThatNeedsNoEarlierSet)
{
    struct Case {
        std::int64_t target;
        std::int64_t landedTime;
        std::uint8_t compositionState;
    };
    const std::vector<Case> cases{
        {7500000, 7000000, 0x40},
        {9500000, 7000000, 0x40}, // the normal composition at 9 s is no seek point
        {2500000, 0, 0x80},       // nor the one at 2 s
        {7000000, 7000000, 0x40},
        {500000, 0, 0x80},
        {-1, 0, 0x80}, // a stream reset: back to the first composition
    };
    const auto stream = FileRawStream::Open(DataPath("sub_pgs.sup"), AVMEDIA_TYPE_SUBTITLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.target >= 0) {
            stream->Seek(c.target, nullptr);
        } else {
            stream->ResetStream();
        }
        const auto packet = stream->ReadPacket();
        ASSERT_TRUE(packet);
        const AVPacket& own = *packet->GetAVPacket();
        EXPECT_EQ(packet->GetTimeStamp(), c.landedTime);
        ASSERT_GT(own.size, 10);
        EXPECT_EQ(own.data[0], 0x16) << "a presentation composition segment";
        EXPECT_EQ(own.data[10], c.compositionState);
        // Window, palette, object and end segments follow, the last three 20 ms earlier.
        const std::vector<std::pair<std::uint8_t, std::int64_t>> rest{
            {0x17, c.landedTime}, {0x14, c.landedTime - 20000}, {0x15, c.landedTime - 20000},
            {0x80, c.landedTime - 20000}};
        for (const auto& [type, time] : rest) {
            const auto next = stream->ReadPacket();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->GetAVPacket()->data[0], type);
            EXPECT_EQ(next->GetTimeStamp(), time);
        }
    }
}

} // namespace
