// The real plug-in, loaded by the tool, on the fixtures; expected values from the FFmpeg 7.1
// tools of the dependency build.

#include "ToolRunner.h"

#include "../../tests/Support/SubtitleFixtureTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace QuodrinToolTest;

std::vector<std::string> CommandLines(const std::string& command)
{
    const ToolRun run = RunCommand(command);
    EXPECT_EQ(run.exitCode, 0) << command;
    return run.out;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream input(text);
    for (std::string part; std::getline(input, part, separator);) {
        const auto first = part.find_first_not_of(' ');
        parts.push_back(first == std::string::npos ? std::string() : part.substr(first));
    }
    return parts;
}

// One entry of a stream as ffprobe gives it. A transport stream lists its streams twice, under
// its program and on their own: every answer must agree.
std::string StreamEntry(const std::string& path, const std::string& streams, const std::string& entry)
{
    std::string value;
    for (const std::string& line : CommandLines(std::string(QUODRIN_FFPROBE) + " -v error -select_streams " + streams +
                                                " -show_entries stream=" + entry + " -of default=nw=1:nk=1 " + path)) {
        if (line.empty()) {
            continue;
        }
        EXPECT_TRUE(value.empty() || value == line) << entry << ": " << value << " and " << line;
        value = line;
    }
    EXPECT_FALSE(value.empty()) << entry << " of " << path;
    return value;
}

struct FramemdFrame {
    std::int64_t pts = 0;
    std::int64_t duration = 0;
    std::string md5;
};

// ffmpeg -f framemd5 of one stream, one line per decoded frame or block, with its time base.
std::vector<FramemdFrame> Framemd5(const std::string& command, std::int64_t& timeBaseNum, std::int64_t& timeBaseDen)
{
    const auto lines = CommandLines(command);
    std::vector<FramemdFrame> frames;
    for (const std::string& line : lines) {
        if (StartsWith(line, "#tb 0: ")) {
            const auto slash = line.find('/');
            timeBaseNum = std::stoll(line.substr(7, slash - 7));
            timeBaseDen = std::stoll(line.substr(slash + 1));
        } else if (!line.empty() && line.front() != '#') {
            const auto fields = Split(line, ',');
            frames.push_back({std::stoll(fields.at(1)), std::stoll(fields.at(3)), fields.back()});
        }
    }
    return frames;
}

class VideoFixture : public testing::TestWithParam<const char*> {};

// Every frame equals FFmpeg's, in order and with FFmpeg's times. A stream that starts late may
// first get repeats of its first frame from 0, each at most 40 ms long.
TEST_P(VideoFixture, ChecksumsAndTimesEqualFramemd5)
{
    const std::string path = Fixture(GetParam());
    std::int64_t num = 1;
    std::int64_t den = 1;
    const std::vector<FramemdFrame> expected = Framemd5(
        std::string(QUODRIN_FFMPEG) + " -v error -i " + path + " -map 0:v:0 -fps_mode passthrough -f framemd5 -", num,
        den);
    ASSERT_FALSE(expected.empty());
    // framemd5 hashes the decoder's own pixel format; the tool must deliver the same.
    const std::string decoderFormat = StreamEntry(path, "v:0", "pix_fmt");

    const ToolRun run = RunTool(path);
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_GE(items.size(), expected.size());

    std::size_t repeats = 0;
    while (items.size() - repeats > expected.size()) {
        ASSERT_EQ(items[repeats].fields.at("md5"), expected.front().md5) << "leading item " << repeats;
        EXPECT_LE(items[repeats].Int("duration"), 40000);
        ++repeats;
    }
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const ItemLine& item = items[repeats + index];
        SCOPED_TRACE("frame " + std::to_string(index));
        EXPECT_EQ(item.fields.at("format"), decoderFormat);
        EXPECT_EQ(item.fields.at("md5"), expected[index].md5);
        const std::int64_t ffmpegTime = (expected[index].pts - expected.front().pts) * num * 1000000 / den;
        EXPECT_EQ(item.Int("time") - items[repeats].Int("time"), ffmpegTime);
    }
    for (std::size_t index = 0; index + 1 < items.size(); ++index) {
        EXPECT_EQ(items[index].Int("time") + items[index].Int("duration"), items[index + 1].Int("time"))
            << "gap after item " << index;
    }
    EXPECT_TRUE(StartsWith(run.out.back(), "summary: " + std::to_string(items.size()) + " video frames"))
        << run.out.back();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VideoFixture,
                         testing::Values("h264_bframes.mp4", "hevc_open_gop.mkv", "mpeg2_interlaced_tff.ts",
                                         "still_300dpi.png"),
                         [](const auto& testInfo) { return Split(testInfo.param, '.').front(); });

class AudioFixture : public testing::TestWithParam<const char*> {};

// The packed PCM encoder whose output has the bytes of the sample format, interleaved.
std::string PackedEncoder(const std::string& sampleFormat)
{
    const std::map<std::string, std::string> encoders = {
        {"u8", "pcm_u8"},        {"s16", "pcm_s16le"}, {"s32", "pcm_s32le"}, {"s64", "pcm_s64le"},
        {"flt", "pcm_f32le"},    {"dbl", "pcm_f64le"},
    };
    const std::string packed = sampleFormat.back() == 'p' ? sampleFormat.substr(0, sampleFormat.size() - 1)
                                                          : sampleFormat;
    const auto found = encoders.find(packed);
    return found != encoders.end() ? found->second : "unknown sample format " + sampleFormat;
}

// Block for block ffmpeg's framemd5 after the packed PCM encoder of the decoder's sample format:
// the same checksums, sample counts and times (ffmpeg's counted from its first block), on a time
// line without holes or overlaps.
TEST_P(AudioFixture, ChecksumsSampleCountsAndTimesEqualFramemd5)
{
    const std::string path = Fixture(GetParam());
    const std::string sampleFormat = StreamEntry(path, "a:0", "sample_fmt");
    const std::int64_t rate = std::stoll(StreamEntry(path, "a:0", "sample_rate"));
    std::int64_t num = 1;
    std::int64_t den = 1;
    const std::vector<FramemdFrame> expected =
        Framemd5(std::string(QUODRIN_FFMPEG) + " -v error -i " + path + " -map 0:a:0 -c:a " +
                     PackedEncoder(sampleFormat) + " -f framemd5 -",
                 num, den);
    ASSERT_FALSE(expected.empty());

    const ToolRun run = RunTool(path);
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        SCOPED_TRACE("block " + std::to_string(index));
        const ItemLine& item = items[index];
        EXPECT_EQ(item.fields.at("format"), sampleFormat);
        EXPECT_EQ(item.fields.at("md5"), expected[index].md5);
        EXPECT_EQ(item.Int("rate"), rate);
        // A PCM packet of n samples lasts n ticks of 1/rate.
        ASSERT_EQ(num * rate, den);
        EXPECT_EQ(item.Int("samples"), expected[index].duration);
        const double exactTime = 1e6 * static_cast<double>(expected[index].pts - expected.front().pts) /
                                 static_cast<double>(rate);
        EXPECT_NEAR(static_cast<double>(item.Int("time") - items.front().Int("time")), exactTime, 1.0);
        const double exactDuration = 1e6 * static_cast<double>(expected[index].duration) / static_cast<double>(rate);
        EXPECT_NEAR(static_cast<double>(item.Int("duration")), exactDuration, 1.0);
        if (index + 1 < items.size()) {
            EXPECT_NEAR(static_cast<double>(item.Int("time") + item.Int("duration")),
                        static_cast<double>(items[index + 1].Int("time")), 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AudioFixture,
                         testing::Values("aac_lc_stereo_44100.m4a", "aac_lc_mono_48000.aac", "mp3_stereo_44100.mp3",
                                         "flac_mono_8000.flac"),
                         [](const auto& testInfo) {
                             const auto parts = Split(testInfo.param, '.');
                             return parts.front() + "_" + parts.back();
                         });

class SubtitleFixture : public testing::TestWithParam<QuodrinTest::SubtitleFixture> {};

// Every subtitle fixture gives ffprobe's subtitles, as tabled in the library's tests.
TEST_P(SubtitleFixture, TimesDurationsAndRectanglesAreFFprobes)
{
    const QuodrinTest::SubtitleFixture& fixture = GetParam();
    const ToolRun run = RunTool("--stream subtitle " + Fixture(fixture.file));
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_EQ(items.size(), fixture.rows.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        SCOPED_TRACE("subtitle " + std::to_string(index));
        EXPECT_EQ(items[index].Int("time"), fixture.rows[index].time);
        EXPECT_EQ(items[index].Int("duration"), fixture.rows[index].duration);
        EXPECT_EQ(items[index].Int("rects"), fixture.rows[index].rects);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SubtitleFixture, testing::ValuesIn(QuodrinTest::SubtitleFixtures()),
                         [](const auto& testInfo) {
                             const auto parts = Split(testInfo.param.file, '.');
                             return parts.front() + "_" + parts.back();
                         });

struct CharsetCase {
    const char* file;
    const char* charset; // "" for no --sub-charset
    int exitCode;
    std::size_t subtitles;
    const char* message; // on stderr, once; "" for nothing on stderr
};

class SubtitleCharset : public testing::TestWithParam<CharsetCase> {};

// --sub-charset names the character set of text subtitles, as ffmpeg's -sub_charenc does:
// `ffmpeg [-sub_charenc NAME] -i FILE -f srt -` gives all three cues of each fixture with the
// name and only the first, plain ASCII one without. Without a name, text that is not UTF-8 is
// pointed out once; a name iconv cannot open is an error that names it.
TEST_P(SubtitleCharset, NamedCharsetDecodesEveryCueAndItsLackIsPointedOut)
{
    const CharsetCase& c = GetParam();
    const std::string option = *c.charset != '\0' ? std::string("--sub-charset ") + c.charset + " " : "";
    const ToolRun run = RunTool(option + Fixture(c.file));
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(ItemLines(run.out).size(), c.subtitles);
    if (*c.message == '\0') {
        EXPECT_TRUE(run.err.empty()) << run.err.front();
        return;
    }
    ASSERT_EQ(run.err.size(), 1u);
    EXPECT_NE(run.err.front().find(c.message), std::string::npos) << run.err.front();
}

const char* const kNotUTF8 = "is not UTF-8; name its character set with --sub-charset";

INSTANTIATE_TEST_SUITE_P(Fixtures, SubtitleCharset,
                         testing::Values(CharsetCase{"sub_latin1.srt", "ISO-8859-1", 0, 3, ""},
                                         CharsetCase{"sub_cp1252.srt", "CP1252", 0, 3, ""},
                                         CharsetCase{"sub_cp1251.srt", "CP1251", 0, 3, ""},
                                         CharsetCase{"sub_latin1.srt", "", 0, 1, kNotUTF8},
                                         CharsetCase{"sub_cp1251.srt", "", 0, 1, kNotUTF8},
                                         CharsetCase{"sub_subrip.mkv", "", 0, 3, ""},
                                         CharsetCase{"sub_dvbsub.mkv", "", 0, 4, ""},
                                         CharsetCase{"sub_latin1.srt", "NO-SUCH-CHARSET", 1, 0, "'NO-SUCH-CHARSET'"}),
                         [](const auto& testInfo) {
                             return Split(testInfo.param.file, '.').front() + "_" + std::to_string(testInfo.index);
                         });

struct SeekCase {
    const char* fixture;
    const char* seconds;
    std::int64_t firstTime;
};

class SeekFixture : public testing::TestWithParam<SeekCase> {};

// Reading after a seek starts with the item that covers the target.
TEST_P(SeekFixture, FirstItemCoversTheTarget)
{
    const auto& [fixture, seconds, firstTime] = GetParam();
    const ToolRun run = RunTool(std::string("--count 1 --seek ") + seconds + " " + Fixture(fixture));
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().Int("time"), firstTime);
}

// Frame and block grids: 25 frames per second from 0; MP3 blocks of 1152 samples at 44.1 kHz
// after a first block of 47 (1105 samples of encoder delay dropped), AAC blocks of 1024.
INSTANTIATE_TEST_SUITE_P(Fixtures, SeekFixture,
                         testing::Values(SeekCase{"h264_bframes.mp4", "1.0", 1000000},
                                         SeekCase{"h264_bframes.mp4", "0.99", 960000},
                                         SeekCase{"hevc_open_gop.mkv", "1.5", 1480000},
                                         SeekCase{"mp3_stereo_44100.mp3", "1.0", (47 + 38 * 1152) * 1000000LL / 44100},
                                         SeekCase{"aac_lc_stereo_44100.m4a", "0.5", 21 * 1024 * 1000000LL / 44100}),
                         [](const auto& testInfo) {
                             return Split(testInfo.param.fixture, '.').front() + "_" + std::to_string(testInfo.index);
                         });

// Subtitles after a seek: the one showing at the target, with its own time (the rows of the
// subtitle fixture table), also when its display set spans several PGS packets.
INSTANTIATE_TEST_SUITE_P(Subtitles, SeekFixture,
                         testing::Values(SeekCase{"sub_pgs.sup", "7.5", 7000000},
                                         SeekCase{"sub_pgs.sup", "1.0", 0}, SeekCase{"sub_dvbsub.mkv", "3.5", 3000000}),
                         [](const auto& testInfo) {
                             return Split(testInfo.param.fixture, '.').front() + "_" + std::to_string(testInfo.index);
                         });

} // namespace
