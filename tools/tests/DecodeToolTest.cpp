#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace QuodrinToolTest;

TEST(DecodeTool, BadRequestsGetOneClearLineAndFail)
{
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
         "error: no decoder for codec 'h264' under implementation 'LibHeif'"},
        {plugin + Fixture("sub_subrip.mkv"), 1, "error: no decoder for codec 'subrip' under implementation 'FFmpeg'"},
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
        EXPECT_TRUE(StartsWith(run.err.front(), error)) << run.err.front();
        if (exitCode == 1) {
            EXPECT_EQ(run.err.size(), 1u);
            EXPECT_TRUE(run.out.empty());
        }
    }
}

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
    ASSERT_EQ(all.out.size(), 7u);
    EXPECT_TRUE(StartsWith(all.out.back(), "summary: 5 video frames, decode time ")) << all.out.back();

    const ToolRun counted = RunTool(plugin + "--count 3 " + Fixture("hevc_open_gop.mkv"));
    EXPECT_EQ(counted.exitCode, 0);
    ASSERT_EQ(counted.out.size(), 5u);
    EXPECT_TRUE(StartsWith(counted.out[3], "frame 2 time=80000 ")) << counted.out[3];
    EXPECT_TRUE(StartsWith(counted.out.back(), "summary: 3 video frames")) << counted.out.back();

    const ToolRun sought = RunTool(plugin + "--seek 0.12 " + Fixture("hevc_open_gop.mkv"));
    EXPECT_EQ(sought.exitCode, 0);
    ASSERT_EQ(sought.out.size(), 5u);
    EXPECT_EQ(sought.out[1], "seek to 120000: landed on the target");
    EXPECT_TRUE(StartsWith(sought.out[2], "frame 0 time=120000 ")) << sought.out[2];
}

} // namespace
