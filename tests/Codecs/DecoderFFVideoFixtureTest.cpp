/*
 * Decodes whole media files through the engine and checks the resulting frames by index against
 * what FFmpeg's own tools give for the same file. One suite takes files whose decoded format is
 * also the output format. The other takes files that need a conversion, and hands the reference a
 * filter chain so that both sides convert alike. In both, the source is opened first because the
 * engine is opened with its format, then packets are fed until the decoder is drained. Frame
 * counts are asserted before the comparison loops, which index several vectors with one counter.
 */
#include "Codecs/FFVideoTestSupport.h"

#include <Korvel/FF/PixelFormatSelection.h>
#include <Korvel/FF/PixelFormats.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

// The output format is an expectation, not a request: the engine is never told it, and both the
// delivered frames and the engine's own choice are compared with it.
struct FixtureCase {
    const char* file;
    PixFmt output;
};

class FixtureDecode : public ::testing::TestWithParam<FixtureCase> {};

// Every frame through the engine against ffprobe's frame list and the 7.1 build's framemd5; the
// output format equals the decoder's, so frames are wrapped, never scaled.
TEST_P(FixtureDecode, FramesMatchFFmpeg)
{
    const std::string path = DataPath(GetParam().file);
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));

    const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const std::vector<std::string> md5s = FrameMd5s(path);
    // Without this check, a probe that lists nothing would let a decoder that returns nothing
    // pass, since 0 equals 0 and the loop would not run.
    ASSERT_FALSE(probed.empty());
    // The counts are asserted rather than expected because the loop reads probed[i] and md5s[i] up
    // to frames.size().
    ASSERT_EQ(frames.size(), probed.size());
    ASSERT_EQ(md5s.size(), probed.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, probed[i].time) << "frame " << i;
        EXPECT_EQ(frames[i].duration, probed[i].duration) << "frame " << i;
        EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
        EXPECT_EQ(frames[i].format, FF::PixelFormatToFFMPEG(GetParam().output));
    }
    EXPECT_EQ(engine.m_outputPixelFormat, GetParam().output);

    Core::Property statistics;
    engine.AddStatistics(statistics);
    EXPECT_EQ(*statistics.GetChild("m_processedCount")->GetInt(), static_cast<std::int64_t>(frames.size()));
    // Exact comparison with 0.0 is intended: the counter starts at 0.0 and a single timed
    // conversion would move it.
    EXPECT_EQ(*statistics.GetChild("m_pfcTime")->GetDouble(), 0.0) << "a frame was scaled";
    EXPECT_GT(*statistics.GetChild("m_refTime")->GetDouble(), 0.0);
    EXPECT_GT(*statistics.GetChild("m_allTime")->GetDouble(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(VideoFixtures, FixtureDecode,
                         ::testing::Values(FixtureCase{"h264_bframes.mp4", PixFmt::YUV420P},
                                           FixtureCase{"hevc_open_gop.mkv", PixFmt::YUV420P},
                                           FixtureCase{"mpeg2_interlaced_tff.ts", PixFmt::YUV420P},
                                           FixtureCase{"still_300dpi.png", PixFmt::RGB24}),
                         [](const auto& testInfo) {
                             std::string name = testInfo.param.file;
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut at the first dot: "still_300dpi.png" becomes
                             // "still_300dpi".
                             return name.substr(0, name.find('.'));
                         });

} // namespace

namespace {

// The stream's colour range as ffprobe names it ("tv", "pc" or "unknown").
std::string ProbeColorRange(const std::string& path)
{
    // The query is limited to the first video stream, and p=0 drops the section prefix, so the
    // output is a bare key=value line. The quotes keep paths with spaces in one piece.
    const std::string line = RunCommand("'" + std::string(QUODRIN_FFPROBE) +
                                        "' -v error -select_streams v:0 -show_entries stream=color_range "
                                        "-of compact=p=0 '" +
                                        path + "'");
    // Only the first line is parsed. Without a newline, find gives npos and substr keeps the whole
    // text.
    return Field(line.substr(0, line.find('\n')), "color_range");
}

struct ConvertedCase {
    const char* file;
    PixFmt output;
    const char* reference; // the 7.1 build's filters that make the same conversion
};

class ConvertedFixtureDecode : public ::testing::TestWithParam<ConvertedCase> {};

// Formats the engine converts to its 8-bit output: every frame against the 7.1 build's framemd5
// of the same conversion, in the range the source has (a YUV or grey output keeps it), and
// stamped with that range.
TEST_P(ConvertedFixtureDecode, FramesMatchFFmpegsConversion)
{
    const std::string path = DataPath(GetParam().file);
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));

    std::vector<DecodedFrame> frames;
    std::vector<AVColorRange> ranges;
    // Both vectors grow together here, so ranges[i] belongs to frames[i] in the checks below.
    const auto take = [&](const boost::intrusive_ptr<IDataVideo>& frame) {
        frames.push_back(Describe(*frame));
        ranges.push_back(frame->GetAVFrame()->color_range);
    };
    // A null frame inside this loop is not the end: a decoder that reorders or delays frames may
    // take a packet and return nothing yet.
    while (const boost::intrusive_ptr<IDataPacket> packet = source->ReadPacket()) {
        if (const auto frame = engine.Decode(packet)) {
            take(frame);
        }
    }
    // A null packet asks for the frames still held back, one per call, until null comes back.
    // Skipping this would lose the last frames and break the count.
    while (const auto frame = engine.Decode(nullptr)) {
        take(frame);
    }
    EXPECT_EQ(engine.m_outputPixelFormat, GetParam().output);

    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const std::vector<std::string> md5s = FrameMd5s(path, GetParam().reference);
    // Only "pc" maps to full range. A source probed as "unknown" is expected to come out stamped
    // as limited range, the same as "tv".
    const AVColorRange expectedRange = ProbeColorRange(path) == "pc" ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    ASSERT_FALSE(probed.empty());
    ASSERT_EQ(frames.size(), probed.size());
    ASSERT_EQ(md5s.size(), probed.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, probed[i].time) << "frame " << i;
        EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
        EXPECT_EQ(frames[i].format, FF::PixelFormatToFFMPEG(GetParam().output)) << "frame " << i;
        EXPECT_EQ(ranges[i], expectedRange) << "frame " << i;
    }
}

// The output format and the last filter of the chain must name the same format, as GRAY8 and
// format=gray do, or the hashes cannot match. The 175x143 file covers odd sizes, where 4:2:0
// chroma rounds up to 88x72.
INSTANTIATE_TEST_SUITE_P(
    VideoFixtures, ConvertedFixtureDecode,
    ::testing::Values(
        ConvertedCase{"ffv1_yuv420p10.mkv", PixFmt::YUV420P, "scale=flags=neighbor,format=yuv420p"},
        ConvertedCase{"ffv1_yuv422p10.mkv", PixFmt::YUV422P, "scale=flags=neighbor,format=yuv422p"},
        ConvertedCase{"ffv1_yuv444p10.mkv", PixFmt::YUV444P, "scale=flags=neighbor,format=yuv444p"},
        ConvertedCase{"ffv1_yuv420p10_175x143.mkv", PixFmt::YUV420P, "scale=flags=neighbor,format=yuv420p"},
        ConvertedCase{"ffv1_gray10.mkv", PixFmt::GRAY8, "scale=flags=neighbor,format=gray"},
        ConvertedCase{"hevc_10bit_full_range.mkv", PixFmt::YUV420P, "scale=flags=neighbor,format=yuv420p"}),
    [](const auto& testInfo) {
        std::string name = testInfo.param.file;
        return name.substr(0, name.find('.'));
    });

} // namespace
