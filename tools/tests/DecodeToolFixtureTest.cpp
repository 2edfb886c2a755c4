// The real plug-in, loaded by the tool, on the fixtures; expected values from the FFmpeg 7.1
// tools of the dependency build.

#include "ToolRunner.h"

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

std::string Probe(const std::string& path, const std::string& arguments)
{
    const auto lines = CommandLines(std::string(QUODRIN_FFPROBE) + " -v error " + arguments + " " + path);
    return lines.empty() ? std::string() : lines.front();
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

struct ExpectedSubtitle {
    std::int64_t time = 0;
    std::int64_t duration = 0;
};

std::int64_t RoundToStep(std::int64_t value, std::int64_t step)
{
    const std::int64_t shifted = value + step / 2;
    return (shifted >= 0 ? shifted / step : (shifted - step + 1) / step) * step;
}

// ffprobe's packets and subtitles run through the subtitle engine's rules: times are aligned to
// the largest power of ten at most a hundredth of the ticks per second; a packet starting before
// the previous one's aligned end is cut to start there, and dropped when nothing is left; DVB
// subtitles show for at most 3 s. Text subtitles last as long as their (cut) packet, bitmap ones
// as long as their decoder says. Subtitle times are those of the packets' own time line: counted
// from the stream's start (its start_pts; ffprobe gives none for the Matroska fixtures, whose
// formats give no start either: 0).
std::vector<ExpectedSubtitle> ExpectedSubtitles(const std::string& path)
{
    const std::string codec = Probe(path, "-select_streams s:0 -show_entries stream=codec_name -of csv=p=0");
    const auto timeBase = Split(Probe(path, "-select_streams s:0 -show_entries stream=time_base -of csv=p=0"), '/');
    const std::int64_t num = std::stoll(timeBase.at(0));
    const std::int64_t den = std::stoll(timeBase.at(1));
    const bool text = codec == "subrip" || codec == "ass";
    const std::string startPts = Probe(path, "-select_streams s:0 -show_entries stream=start_pts -of csv=p=0");
    const std::int64_t startTicks = startPts.empty() || startPts == "N/A" ? 0 : std::stoll(startPts);

    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> displayByPts; // microseconds -> ms, ms
    for (const std::string& line : CommandLines(std::string(QUODRIN_FFPROBE) +
                                                " -v error -select_streams s:0 -show_frames -show_entries "
                                                "subtitle=pts,start_display_time,end_display_time -of csv=p=0 " +
                                                path)) {
        const auto fields = Split(line, ',');
        if (fields.size() == 3) {
            displayByPts[std::stoll(fields[0])] = {std::stoll(fields[1]), std::stoll(fields[2])};
        }
    }

    std::int64_t step = 1;
    while (step * 10 * num * 100 <= den) {
        step *= 10;
    }
    std::vector<ExpectedSubtitle> expected;
    std::optional<std::int64_t> lastEnd;
    for (const std::string& line : CommandLines(std::string(QUODRIN_FFPROBE) +
                                                " -v error -select_streams s:0 -show_entries packet=pts,duration "
                                                "-of csv=p=0 " +
                                                path)) {
        const auto fields = Split(line, ',');
        if (fields.size() < 2 || fields[0].empty()) {
            continue;
        }
        const std::int64_t originalPts = std::stoll(fields[0]);
        std::int64_t pts = originalPts - startTicks;
        std::int64_t duration = fields[1].empty() || fields[1] == "N/A" ? 0 : std::stoll(fields[1]);
        const std::int64_t start = RoundToStep(pts, step);
        const std::int64_t length = RoundToStep(duration, step);
        if (lastEnd && start < *lastEnd) {
            pts = *lastEnd;
            duration = start + length - *lastEnd;
            if (duration < 1) {
                continue;
            }
            lastEnd = *lastEnd + duration;
        } else {
            lastEnd = start + length;
        }
        const auto display = displayByPts.find(originalPts * num * 1000000 / den);
        if (display == displayByPts.end()) {
            continue; // the decoder makes nothing of it
        }
        auto [startMs, endMs] = display->second;
        if (text) {
            endMs = startMs + duration * num * 1000 / den;
        } else if (codec == "dvb_subtitle" && endMs - startMs > 3000) {
            endMs = startMs + 3000;
        }
        expected.push_back({pts * num * 1000000 / den + startMs * 1000, (endMs - startMs) * 1000});
    }
    return expected;
}

class SubtitleFixture : public testing::TestWithParam<const char*> {};

TEST_P(SubtitleFixture, TimesEqualFFprobesUnderTheEnginesRules)
{
    const std::string path = Fixture(GetParam());
    const std::vector<ExpectedSubtitle> expected = ExpectedSubtitles(path);
    ASSERT_FALSE(expected.empty());

    const ToolRun run = RunTool(path);
    ASSERT_EQ(run.exitCode, 0) << (run.err.empty() ? "" : run.err.front());
    const std::vector<ItemLine> items = ItemLines(run.out);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        SCOPED_TRACE("subtitle " + std::to_string(index));
        EXPECT_EQ(items[index].Int("time"), expected[index].time);
        EXPECT_EQ(items[index].Int("duration"), expected[index].duration);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SubtitleFixture,
                         testing::Values("sub_subrip.mkv", "sub_ass.mkv", "sub_dvdsub.mkv", "sub_dvbsub.mkv",
                                         "sub_dvbsub.ts"),
                         [](const auto& testInfo) {
                             const auto parts = Split(testInfo.param, '.');
                             return parts.front() + "_" + parts.back();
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

} // namespace
