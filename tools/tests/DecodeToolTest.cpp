/*
 * Runs the command line tool as a separate process and checks what a user sees of it: exit code,
 * lines on stdout and lines on stderr. Most tests load a scripted plug-in whose behaviour depends
 * on the codec, so a fixture is chosen for its codec: h264 fails after two items, hevc gives five
 * frames, mpeg2video gives nothing. The expected line counts rest on the output's order, which is
 * a header, a seek line if a seek was asked for, the items, then the summary. The damage tests at
 * the end write altered fixtures to the temporary directory and accept either a summary or a
 * single error line.
 */
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

using namespace QuodrinToolTest;

// Exit code 1 stands for a request that was understood but could not be met, 2 for a command line
// that could not be understood. The table pins the whole wording of most messages, so a reworded
// error in the tool has to be changed here as well.
TEST(DecodeTool, BadRequestsGetOneClearLineAndFail)
{
    // Spliced into the cases that need a codec without any implementation (subrip) or a decoder
    // that refuses to open (mp3). The spaces at both ends let it stand before or between other
    // arguments.
    const std::string plugin = std::string(" --plugin ") + QUODRIN_SCRIPTED_PLUGIN + " ";
    const struct {
        std::string arguments;
        int exitCode;
        std::string error;
    } cases[] = {
        {Fixture("missing.mp4"), 1, "error: can't open media file '" + Fixture("missing.mp4") + "'"},
        {"--stream 3 " + Fixture("h264_bframes.mp4"), 1,
         "error: '" + Fixture("h264_bframes.mp4") + "' has no stream #3"},
        {"--stream audio " + Fixture("h264_bframes.mp4"), 1,
         "error: '" + Fixture("h264_bframes.mp4") + "' has no audio stream #0"},
        {"--impl LibHeif " + Fixture("h264_bframes.mp4"), 1,
         "error: no decoder for codec 'h264' under implementation 'LibHeif' (stream #0 of '" +
             Fixture("h264_bframes.mp4") + "'); implementations registered for 'h264': FFmpeg (names are "
                                           "case-sensitive)"},
        {"--impl ffmpeg " + Fixture("aac_lc_stereo_44100.m4a"), 1,
         "error: no decoder for codec 'aac' under implementation 'ffmpeg' (stream #0 of '" +
             Fixture("aac_lc_stereo_44100.m4a") + "'); implementations registered for 'aac': FFmpeg (names are "
                                                  "case-sensitive)"},
        {"--impl DirectX " + Fixture("hevc_open_gop.mkv"), 1,
         "error: no decoder for codec 'hevc' under implementation 'DirectX' (stream #0 of '" +
             Fixture("hevc_open_gop.mkv") + "'); implementations registered for 'hevc': FFmpeg (names are "
                                            "case-sensitive)"},
        {"--impl '' " + Fixture("h264_bframes.mp4"), 1,
         "error: no decoder for codec 'h264' under implementation '' (stream #0 of '" + Fixture("h264_bframes.mp4") +
             "'); implementations registered for 'h264': FFmpeg (names are case-sensitive)"},
        {plugin + Fixture("sub_subrip.mkv"), 1,
         "error: no decoder for codec 'subrip' under implementation 'FFmpeg' (stream #0 of '" +
             Fixture("sub_subrip.mkv") + "'); the plug-in registers no implementation for 'subrip'"},
        {"--stream 1 " + Fixture("attachment_font.mkv"), 1,
         "error: stream #1 of '" + Fixture("attachment_font.mkv") +
             "' is an attachment stream, which is not decoded here"},
        {plugin + Fixture("mp3_stereo_44100.mp3"), 1,
         "error: can't create the decoder: Can't open decoder for stream specified. (codec mp3, implementation "
         "FFmpeg)"},
        {"--plugin /nonexistent/libQuodrin.so " + Fixture("h264_bframes.mp4"), 1, "error: can't load the plug-in: "},
        {"--count -1 " + Fixture("h264_bframes.mp4"), 2, "error: --count wants a count of 0 or more, not '-1'"},
        {"--seek soon " + Fixture("h264_bframes.mp4"), 2, "error: --seek wants a time in seconds, not 'soon'"},
        {"--stream data " + Fixture("h264_bframes.mp4"), 2, "error: --stream wants an index or video, audio, subtitle"},
        {"", 2, "error: no media file given"},
    };
    for (const auto& [arguments, exitCode, error] : cases) {
        SCOPED_TRACE(arguments);
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, exitCode);
        ASSERT_FALSE(run.err.empty());
        // Compared as a prefix, because some messages go on with text that is not fixed here, such
        // as the reason a plug-in could not be loaded.
        EXPECT_TRUE(StartsWith(run.err.front(), error)) << run.err.front();
        // A wrong command line gets the usage text after its error; the search takes any position
        // in stderr, so lines may come between the two.
        if (exitCode == 2) {
            EXPECT_NE(std::find(run.err.begin(), run.err.end(), "usage: quodrin-decode [options] FILE"), run.err.end());
        }
        // A failed request must not bury its error under the usage text, and stdout stays empty:
        // even the header line may not appear before the stream and decoder are known to work.
        if (exitCode == 1) {
            EXPECT_EQ(run.err.size(), 1u);
            EXPECT_TRUE(run.out.empty());
        }
    }
}

// The failure comes after two good frames. Those stay on stdout, but no summary follows them, so
// the output is the header and two frames, three lines in all. The count in the error is that of
// the items already printed.
TEST(DecodeTool, FailureMidStreamKeepsTheItemsBefore)
{
    const ToolRun run = RunTool(std::string("--plugin ") + QUODRIN_SCRIPTED_PLUGIN + " " + Fixture("h264_bframes.mp4"));
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.out.size(), 3u);
    EXPECT_TRUE(StartsWith(run.out[0], "decoding stream #0 (video, h264)")) << run.out[0];
    EXPECT_EQ(run.out[1], "frame 0 time=0 duration=40000 picture=none");
    EXPECT_EQ(run.out[2], "frame 1 time=40000 duration=40000 picture=none");
    ASSERT_EQ(run.err.size(), 1u);
    EXPECT_EQ(run.err[0], "error: decoding failed after 2 items: Scripted decoding failure");
}

TEST(DecodeTool, CountAndSeekLimitWhatIsRead)
{
    const std::string plugin = std::string("--plugin ") + QUODRIN_SCRIPTED_PLUGIN + " ";
    const ToolRun all = RunTool(plugin + Fixture("hevc_open_gop.mkv"));
    EXPECT_EQ(all.exitCode, 0);
    // Header, five frames and summary make seven lines.
    ASSERT_EQ(all.out.size(), 7u);
    EXPECT_TRUE(StartsWith(all.out.back(), "summary: 5 video frames, decode time ")) << all.out.back();

    const ToolRun counted = RunTool(plugin + "--count 3 " + Fixture("hevc_open_gop.mkv"));
    EXPECT_EQ(counted.exitCode, 0);
    // Header, three frames and summary. Item lines are numbered from 0, so the last frame is
    // number 2 at 2 * 40000 = 80000 us and sits at index 3, behind the header.
    ASSERT_EQ(counted.out.size(), 5u);
    EXPECT_TRUE(StartsWith(counted.out[3], "frame 2 time=80000 ")) << counted.out[3];
    EXPECT_TRUE(StartsWith(counted.out.back(), "summary: 3 video frames")) << counted.out.back();

    const ToolRun sought = RunTool(plugin + "--seek 0.12 " + Fixture("hevc_open_gop.mkv"));
    EXPECT_EQ(sought.exitCode, 0);
    // Frames last 40000 us, so 0.12 s is the start of the fourth of five and two remain: header,
    // seek line, two frames and summary make five lines. Numbering starts again at 0 after a seek,
    // while times stay those of the stream.
    ASSERT_EQ(sought.out.size(), 5u);
    EXPECT_EQ(sought.out[1], "seek to 120000 us (0.12 s): landed on the target");
    EXPECT_TRUE(StartsWith(sought.out[2], "frame 0 time=120000 ")) << sought.out[2];
}

// The usage text is the user's reference for the names --impl takes, how to compare checksums
// with FFmpeg's, and what the exit code means.
TEST(DecodeTool, UsageGivesNamesComparisonAndExitCodes)
{
    const ToolRun run = RunTool("--help");
    EXPECT_EQ(run.exitCode, 0);
    std::string text;
    // Joined with line breaks because one expected text runs across two lines, its indentation
    // included. Wrapping the usage text differently breaks that match.
    for (const std::string& line : run.out) {
        text += line + "\n";
    }
    for (const char* expected :
         {"FFmpeg (the\n                 default", "FFmpegFdk (AAC", "case-sensitive",
          "ffmpeg -i FILE -map 0:v:0 -fps_mode passthrough -f framemd5 -",
          "ffmpeg -i FILE -map 0:a:0 -c:a pcm_f32le -f framemd5 -", "pcm_s16le for s16 and s16p", "ffmpeg -ss",
          "Exit codes: 0 ", "; 1 ", "; 2 "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

// The end of h264_bframes.mp4 is ffprobe's duration of its stream, 2.000000 s. The scripted
// streams have no end time.
TEST(DecodeTool, SeekSaysWhereTheTargetLies)
{
    const std::string plugin = std::string("--plugin ") + QUODRIN_SCRIPTED_PLUGIN + " ";
    // A target equal to the end, 2 s in a stream of 2 s, already counts as past it. The largest
    // and smallest targets also pin the number format: 1000 s and 0.000001 s are printed in plain
    // decimals, and the latter must arrive as 1 us, not be rounded to 0.
    const struct {
        std::string arguments;
        std::string seekLine;
    } cases[] = {
        {"--seek 1000 " + Fixture("h264_bframes.mp4"),
         "seek to 1000000000 us (1000 s): the target is at or past the end of the stream, which ends at 2000000 us "
         "(2 s)"},
        {"--seek 2 " + Fixture("h264_bframes.mp4"),
         "seek to 2000000 us (2 s): the target is at or past the end of the stream, which ends at 2000000 us (2 s)"},
        {"--seek 10 " + plugin + Fixture("hevc_open_gop.mkv"),
         "seek to 10000000 us (10 s): nothing follows the target; the end of the stream is unknown"},
        {"--seek 10 " + plugin + Fixture("mpeg2_interlaced_tff.ts"),
         "seek to 10000000 us (10 s): nothing follows the target; the end of the stream is unknown"},
        {"--seek 0.000001 " + plugin + Fixture("hevc_open_gop.mkv"),
         "seek to 1 us (0.000001 s): landed on the target"},
    };
    for (const auto& [arguments, seekLine] : cases) {
        SCOPED_TRACE(arguments);
        const ToolRun run = RunTool(arguments);
        // Seeking past the end is no error, even though no item is printed.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.err.empty()) << run.err.front();
        // Header, seek line and summary are there even when no frame is, which makes index 1 the
        // seek line in each case.
        ASSERT_GE(run.out.size(), 3u);
        EXPECT_EQ(run.out[1], seekLine);
    }
}

// A stream with packets that gives no item fails, unless nothing was asked for or a seek put
// the target past the end. The scripted "mpeg2video" decoder gives nothing.
TEST(DecodeTool, StreamThatDecodesToNothingFails)
{
    const std::string plugin = std::string("--plugin ") + QUODRIN_SCRIPTED_PLUGIN + " ";
    const std::string path = Fixture("mpeg2_interlaced_tff.ts");
    const ToolRun nothing = RunTool(plugin + path);
    EXPECT_EQ(nothing.exitCode, 1);
    ASSERT_EQ(nothing.err.size(), 1u);
    EXPECT_EQ(nothing.err[0],
              "error: stream #0 of '" + path + "' has packets, but not one of them decoded to an item");
    // Unlike a failure in mid-stream, this one is found only after the stream was read to its end,
    // so the summary is still printed, with a count of 0.
    ASSERT_FALSE(nothing.out.empty());
    EXPECT_TRUE(StartsWith(nothing.out.back(), "summary: 0 video frames")) << nothing.out.back();

    // The excused ways to get no item: a count of 0, a seek in a stream whose end is unknown, and
    // a seek to 3 s in a stream that ends at 2 s.
    for (const std::string& arguments : {plugin + "--count 0 " + path, plugin + "--seek 5 " + path,
                                         "--seek 3 " + Fixture("h264_bframes.mp4")}) {
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments;
        EXPECT_TRUE(run.err.empty()) << arguments;
    }
}

// The decode time counts the stream's reads; the wall time the whole run, which holds them.
TEST(DecodeTool, SummaryGivesDecodeAndWallTimes)
{
    const ToolRun run = RunTool(std::string("--plugin ") + QUODRIN_SCRIPTED_PLUGIN + " " + Fixture("hevc_open_gop.mkv"));
    ASSERT_EQ(run.exitCode, 0);
    std::smatch match;
    const std::regex summary("summary: 5 video frames, decode time ([0-9.]+) s, ([0-9.]+) items per second; "
                             "wall time ([0-9.]+) s, ([0-9.]+) items per second");
    // The whole line has to match, not just a part of it. The match refers to the characters of
    // the line in run.out, so that must outlive its use below.
    ASSERT_TRUE(std::regex_match(run.out.back(), match, summary)) << run.out.back();
    const double decodeSeconds = std::stod(match[1]);
    const double wallSeconds = std::stod(match[3]);
    EXPECT_GT(wallSeconds, 0.0);
    // Equality is allowed, since both times are rounded for printing and may come out the same.
    EXPECT_LE(decodeSeconds, wallSeconds);
    // Printed with one decimal from the unrounded time, which lies within half a millisecond of
    // the printed one.
    const double itemsPerSecond = std::stod(match[4]);
    // Example: a printed 0.010 s stands for 0.0095 to 0.0105 s, so five items give a rate between
    // 476.2 and 526.3, widened by 0.05 for the rounding of the rate itself.
    EXPECT_GE(itemsPerSecond, 5 / (wallSeconds + 0.0005) - 0.05);
    // At half a millisecond or less the divisor would be zero or negative, and there is no upper
    // bound to check.
    if (wallSeconds > 0.0005) {
        EXPECT_LE(itemsPerSecond, 5 / (wallSeconds - 0.0005) + 0.05);
    }
}

// A damaged copy of a fixture: cut at a fraction of its length, or with a run of bytes inverted;
// a flipAt of -2 gives zeros of the fixture's length.
std::string DamagedCopy(const std::string& fixture, double keep, double flipAt)
{
    std::ifstream input(Fixture(fixture), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (flipAt == -2) {
        std::fill(bytes.begin(), bytes.end(), '\0');
    }
    // The cut comes before the inversion, so flipAt is a fraction of the shortened length. With
    // keep 0.5 and flipAt 0.2, a file of 1000 bytes is cut to 500 and bytes 100 to 163 are
    // inverted. A flipAt of -1 only cuts.
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep));
    if (flipAt >= 0) {
        const auto start = static_cast<std::size_t>(static_cast<double>(bytes.size()) * flipAt);
        // At most 64 bytes, fewer if the end is nearer. Inverting changes each byte whatever its
        // value, which overwriting with a constant would not.
        for (std::size_t index = start; index < std::min(bytes.size(), start + 64); ++index) {
            bytes[index] = static_cast<char>(~bytes[index]);
        }
    }
    // Both numbers are part of the name, so different damage to one fixture gives different files,
    // and the same damage overwrites its own. The fixture's name comes last to keep the extension.
    const std::string path = testing::TempDir() + "damaged-" + std::to_string(keep) + "-" + std::to_string(flipAt) +
                             "-" + fixture;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is handed to another process.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Damaged files decode what can be decoded or fail with one clear line; never a crash, leak or
// hang (the sanitizer builds turn those into other exit codes).
TEST(DecodeTool, DamagedFilesEndCleanly)
{
    const struct {
        const char* fixture;
        double keep;
        double flipAt;
    } cases[] = {
        {"h264_bframes.mp4", 0.5, -1},       {"h264_bframes.mp4", 1.0, 0.5},  {"hevc_open_gop.mkv", 0.6, -1},
        {"hevc_open_gop.mkv", 1.0, 0.3},     {"mpeg2_interlaced_tff.ts", 0.5, 0.2},
        {"still_300dpi.png", 0.7, -1},       {"still_300dpi.png", 1.0, 0.4},  {"aac_lc_stereo_44100.aac", 1.0, 0.5},
        {"mp3_stereo_44100.mp3", 0.4, 0.2},  {"sub_dvbsub.ts", 1.0, 0.5},     {"sub_dvdsub.mkv", 1.0, 0.6},
        {"sub_subrip.mkv", 0.8, -1},         {"h264_bframes.mp4", 0.01, -1},
    };
    for (const auto& [fixture, keep, flipAt] : cases) {
        const std::string path = DamagedCopy(fixture, keep, flipAt);
        SCOPED_TRACE(path);
        const ToolRun run = RunTool(path);
        // Which of the two codes comes out is left open for each case; 2 would mean that the tool
        // took the damaged file for a wrong command line.
        ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode;
        if (run.exitCode == 1) {
            ASSERT_EQ(run.err.size(), 1u);
            EXPECT_TRUE(StartsWith(run.err.front(), "error: ")) << run.err.front();
        } else {
            ASSERT_FALSE(run.out.empty());
            EXPECT_TRUE(StartsWith(run.out.back(), "summary: ")) << run.out.back();
        }
    }
}

// Damaged copies of the PNG fixture on which FFmpeg decodes no frame: the tool must fail too.
TEST(DecodeTool, DamagedStillThatFFmpegCannotDecodeFails)
{
    int failures = 0;
    // -2 fills the file with zeros, 0.0 inverts the start with the PNG signature, and the others
    // move the damage through the rest of the file.
    for (const double flipAt : {-2.0, 0.0, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) {
        const std::string path = DamagedCopy("still_300dpi.png", 1.0, flipAt);
        SCOPED_TRACE(path);
        const ToolRun ffmpeg = RunCommand(std::string(QUODRIN_FFMPEG) + " -v error -i " + path + " -f framemd5 -");
        // Judged by the output: framemd5 starts a frame's line with the stream index, here "0,",
        // and its header lines with '#'.
        const bool ffmpegDecodes = std::any_of(ffmpeg.out.begin(), ffmpeg.out.end(),
                                               [](const std::string& line) { return StartsWith(line, "0,"); });
        const ToolRun run = RunTool(path);
        // Damage that FFmpeg gets over must not stop the tool either, so the two have to agree in
        // both directions.
        if (ffmpegDecodes) {
            EXPECT_EQ(run.exitCode, 0);
            continue;
        }
        ++failures;
        EXPECT_EQ(run.exitCode, 1);
        ASSERT_EQ(run.err.size(), 1u);
        EXPECT_TRUE(StartsWith(run.err.front(), "error: ")) << run.err.front();
    }
    // Without this the test would pass without checking a single failure if FFmpeg decoded all the
    // copies.
    EXPECT_GE(failures, 1); // the zeros at least
}

} // namespace
