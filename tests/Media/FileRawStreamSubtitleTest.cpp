#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/Media/FileRawStream.h>

#include <gtest/gtest.h>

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

} // namespace
