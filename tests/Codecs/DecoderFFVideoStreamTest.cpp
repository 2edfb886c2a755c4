/*
 * Runs the engine behind the decoder stream, so that reading, seeking and the output description
 * are tested through the interface a player would use. A file source and an engine are joined by
 * one helper, after which the tests call only the stream: Read until it returns null, or Seek,
 * then PrepareAfterSeek, then Read. Expected times and hashes come from FFmpeg's tools run on the
 * same file. Engine counters are reached by searching the statistics tree of the stream.
 */
#include "Codecs/FFVideoTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

boost::intrusive_ptr<IStreamVideoDecoder> OpenStream(const boost::intrusive_ptr<Media::FileRawStream>& source)
{
    std::unique_ptr<DecoderInternalVideo> engine = std::make_unique<DecoderFFMPEGVideo>(DefaultEffects());
    return StreamDecoderVideo::Create(source, engine, {ImplNames::FFMPEG});
}

// Depth-first search that prefers a direct child over a deeper node of the same name. The result
// points into the given tree, so the tree must outlive it; null means that no node below the start
// has the key.
const Core::Property* FindNode(const Core::Property& node, const std::string& key)
{
    if (const Core::Property* child = node.GetChild(key)) {
        return child;
    }
    for (const Core::Property& child : node.GetChildren()) {
        if (const Core::Property* found = FindNode(child, key)) {
            return found;
        }
    }
    return nullptr;
}

// The engine inside the video decoder stream over the file packet source, read item by item.
TEST(DecoderFFVideoStreamTest, ReadsEveryFrameOfTheFixtures)
{
    for (const char* file : {"h264_bframes.mp4", "hevc_open_gop.mkv", "mpeg2_interlaced_tff.ts"}) {
        const std::string path = DataPath(file);
        const std::vector<ProbedFrame> probed = ProbeFrames(path);
        const std::vector<std::string> md5s = FrameMd5s(path);
        const auto stream = OpenStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO));
        std::vector<DecodedFrame> frames;
        while (const auto frame = stream->Read()) {
            frames.push_back(Describe(*frame));
        }
        ASSERT_EQ(frames.size(), probed.size()) << file;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].time, probed[i].time) << file << " frame " << i;
            EXPECT_EQ(frames[i].duration, probed[i].duration) << file << " frame " << i;
            EXPECT_EQ(frames[i].md5, md5s[i]) << file << " frame " << i;
        }
        const auto output = stream->GetOutputFormat();
        EXPECT_EQ(output->GetPixelFormat(), PixFmt::YUV420P) << file;
        EXPECT_EQ(output->GetColorDepth(), 8) << file;
        // Kept in a local variable because the pointer found next refers into this tree.
        const Core::Property statistics = stream->GetStatistic();
        const Core::Property* processed = FindNode(statistics, "m_processedCount");
        ASSERT_NE(processed, nullptr) << file;
        EXPECT_EQ(*processed->GetInt(), static_cast<std::int64_t>(frames.size())) << file;
    }
}

TEST(DecoderFFVideoStreamTest, SeekDeliversTheFrameCoveringTheTarget)
{
    struct Case {
        const char* file;
        std::int64_t target;
    };
    for (const Case& c : {Case{"h264_bframes.mp4", 1300000}, Case{"hevc_open_gop.mkv", 1020000}}) {
        const std::string path = DataPath(c.file);
        const std::vector<ProbedFrame> probed = ProbeFrames(path);
        const auto stream = OpenStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO));
        // Five reads first, so the seek hits a decoder that is already running and holds state
        // from the start of the file.
        for (int i = 0; i < 5; ++i) {
            ASSERT_NE(stream->Read(), nullptr);
        }
        stream->Seek(c.target, nullptr);
        ASSERT_TRUE(stream->PrepareAfterSeek());
        const auto first = stream->Read();
        ASSERT_NE(first, nullptr) << c.file;
        // The interval is half open: a target equal to the end of one frame belongs to the next
        // one, so adjoining frames never both match.
        const auto covering = std::find_if(probed.begin(), probed.end(), [&](const ProbedFrame& frame) {
            return frame.time <= c.target && c.target < frame.time + frame.duration;
        });
        ASSERT_NE(covering, probed.end());
        // The stream starts its first item at the seek target.
        EXPECT_LE(first->GetTimeStamp(), c.target) << c.file;
        // The first item may begin late but must end where the covering frame ends. For a frame
        // from 1280000 to 1320000 and the target 1300000, an item at 1300000 lasting 20000 passes;
        // one still lasting 40000 fails.
        EXPECT_GE(first->GetTimeStamp(), covering->time) << c.file;
        EXPECT_EQ(first->GetTimeStamp() + first->GetDuration(), covering->time + covering->duration) << c.file;
    }
}

TEST(DecoderFFVideoStreamTest, StillImageDpiOnTheOutputFormatAfterTheFrame)
{
    const auto stream = OpenStream(Media::FileRawStream::Open(DataPath("still_300dpi.png"), AVMEDIA_TYPE_VIDEO));
    // The resolution is absent before the first read, so it has to come from decoding the picture
    // and not from opening the file.
    EXPECT_EQ(stream->GetOutputFormat()->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X), nullptr);
    ASSERT_NE(stream->Read(), nullptr);
    EXPECT_EQ(stream->Read(), nullptr);
    // The format is fetched again after the read, because the one obtained before it lacked the
    // resolution.
    const auto output = stream->GetOutputFormat();
    EXPECT_EQ(output->GetPixelFormat(), PixFmt::RGB24);
    ASSERT_NE(output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X), nullptr);
    EXPECT_EQ(*output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X)->GetInt(), 300);
    EXPECT_EQ(*output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_Y)->GetInt(), 300);
}

} // namespace
