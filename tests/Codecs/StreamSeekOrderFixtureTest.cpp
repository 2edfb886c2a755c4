#include "Codecs/AudioTestSupport.h"
#include "Codecs/HookedRawStream.h"
#include "Codecs/StreamFixtureSupport.h"
#include "Support/FakeItems.h"

#include <Korvel/Media/DataFactories.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// Orders of host calls around seeks and stops on real fixtures; expected frames and blocks come
// from ffprobe and the ffmpeg tool.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec::Testing;
using QuodrinTest::OpenAudioStream;
using QuodrinTest::OpenVideoStream;

constexpr const char* kH264 = "h264_bframes.mp4";

std::vector<DecodedFrame> ReadFrames(IStreamVideo& stream, std::size_t count = SIZE_MAX)
{
    std::vector<DecodedFrame> frames;
    while (frames.size() < count) {
        const auto frame = stream.Read();
        if (!frame) {
            break;
        }
        frames.push_back(Describe(*frame));
    }
    return frames;
}

// From the frame covering time on, every frame is the file's own, with its time and picture.
void ExpectStraightFrom(const std::vector<DecodedFrame>& frames, std::int64_t time, const std::string& context)
{
    const std::vector<ProbedFrame> probed = ProbeFrames(DataPath(kH264));
    const std::vector<std::string> md5s = FrameMd5s(DataPath(kH264));
    ASSERT_EQ(probed.size(), md5s.size());
    const auto covering = std::find_if(probed.begin(), probed.end(), [&](const ProbedFrame& frame) {
        return frame.time <= time && time < frame.time + frame.duration;
    });
    ASSERT_NE(covering, probed.end()) << context;
    const auto first = static_cast<std::size_t>(covering - probed.begin());
    ASSERT_EQ(frames.size(), probed.size() - first) << context;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, probed[first + i].time) << context << " frame " << i;
        EXPECT_EQ(frames[i].md5, md5s[first + i]) << context << " frame " << i;
    }
}

// A Read right after a seek, with no preparation in between, starts at the target: the engine
// is reset by that Read and holds nothing from before the seek.
TEST(StreamSeekOrderFixture, ReadBeforeThePreparationStartsAtTheTarget)
{
    const auto video = OpenVideoStream(Media::FileRawStream::Open(DataPath(kH264), AVMEDIA_TYPE_VIDEO));
    ASSERT_EQ(ReadFrames(*video, 10).size(), 10u);
    video->Seek(1480000, nullptr);
    ExpectStraightFrom(ReadFrames(*video), 1480000, "video");

    const std::string aac = DataPath("aac_lc_stereo_44100.m4a");
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(aac);
    ASSERT_FALSE(probed.frames.empty());
    const std::int64_t frameDuration = std::llround(probed.frames.front().samples * 1e6 / 44100);
    const auto audio = OpenAudioStream(Media::FileRawStream::Open(aac, AVMEDIA_TYPE_AUDIO));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(audio->Read());
    }
    constexpr std::int64_t kTarget = 500000;
    audio->Seek(kTarget, nullptr);
    const auto block = audio->Read();
    ASSERT_TRUE(block);
    EXPECT_LE(block->GetTimeStamp(), kTarget);
    EXPECT_GT(block->GetTimeStamp() + block->GetDuration(), kTarget);
    EXPECT_LE(block->GetTimeStamp() + block->GetDuration(), kTarget + frameDuration + 1);
}

// Packets without times: the stream counts frames from 0 alike whether the host asked for the
// position first or not; a fresh engine is never reset.
TEST(StreamSeekOrderFixture, FreshStreamGivesTheSameFramesWithOrWithoutAFirstQuery)
{
    const auto untimed = [] {
        return new QuodrinTest::PacketFilterStream(
            Media::FileRawStream::Open(DataPath(kH264), AVMEDIA_TYPE_VIDEO),
            [](const boost::intrusive_ptr<IDataPacket>& packet) {
                return Media::DataPacketFF::Create(av_packet_clone(packet->GetAVPacket()), MediaType::Video,
                                                   QuodrinTest::kNoTime, QuodrinTest::kNoTime,
                                                   QuodrinTest::kNoTime, packet->GetFlags());
            });
    };
    const std::vector<std::string> md5s = FrameMd5s(DataPath(kH264));
    const auto plain = OpenVideoStream(untimed());
    const std::vector<DecodedFrame> straight = ReadFrames(*plain);
    const auto queried = OpenVideoStream(untimed());
    const std::int64_t position = queried->GetPosition();
    const std::vector<DecodedFrame> afterQuery = ReadFrames(*queried);
    ASSERT_EQ(afterQuery.size(), straight.size());
    ASSERT_FALSE(afterQuery.empty());
    EXPECT_EQ(position, afterQuery.front().time);
    for (std::size_t i = 0; i < straight.size(); ++i) {
        EXPECT_EQ(afterQuery[i].time, straight[i].time) << i;
        EXPECT_EQ(afterQuery[i].duration, straight[i].duration) << i;
        EXPECT_EQ(afterQuery[i].md5, straight[i].md5) << i;
    }
    // The file's pictures in order, the first at 0 and each 40 ms (25 frames per second) after
    // the one before: no repeat fills the start.
    ASSERT_EQ(straight.size(), md5s.size());
    for (std::size_t i = 0; i < md5s.size(); ++i) {
        EXPECT_EQ(straight[i].md5, md5s[i]) << i;
        EXPECT_EQ(straight[i].time, static_cast<std::int64_t>(i) * 40000) << i;
    }
}

// A stop that lands while a Read waits for its packet ends that Read; after the next seek the
// frames are the file's own, with no copy of a picture from before the stop.
TEST(StreamSeekOrderFixture, StopInsideAReadThenSeekDeliversTheFilesFrames)
{
    const boost::intrusive_ptr<QuodrinTest::HookedRawStream> source =
        new QuodrinTest::HookedRawStream(Media::FileRawStream::Open(DataPath(kH264), AVMEDIA_TYPE_VIDEO));
    const auto stream = OpenVideoStream(source);
    ASSERT_EQ(ReadFrames(*stream, 10).size(), 10u);
    source->beforeReadPacket = [&] { stream->Stop(); };
    EXPECT_FALSE(stream->Read());
    source->beforeReadPacket = nullptr;
    stream->Seek(0, nullptr);
    ExpectStraightFrom(ReadFrames(*stream), 0, "after the stop");
}

// On MP3 the position after a seek is the time of the block that the next Read returns, though
// the stream decodes from five frames earlier.
TEST(StreamSeekOrderFixture, Mp3PositionAfterASeekIsTheNextBlock)
{
    const std::string mp3 = DataPath("mp3_stereo_44100.mp3");
    for (const std::int64_t target : {300000, 500000, 700000, 1000000}) {
        const auto stream = OpenAudioStream(Media::FileRawStream::Open(mp3, AVMEDIA_TYPE_AUDIO));
        stream->Seek(target, nullptr);
        const std::int64_t position = stream->GetPosition();
        const auto block = stream->Read();
        ASSERT_TRUE(block) << target;
        EXPECT_EQ(position, block->GetTimeStamp()) << target;
        EXPECT_GT(block->GetTimeStamp() + block->GetDuration(), target) << target;

        // The same block as without the query.
        const auto unqueried = OpenAudioStream(Media::FileRawStream::Open(mp3, AVMEDIA_TYPE_AUDIO));
        unqueried->Seek(target, nullptr);
        const auto same = unqueried->Read();
        ASSERT_TRUE(same) << target;
        EXPECT_EQ(same->GetTimeStamp(), block->GetTimeStamp()) << target;
        EXPECT_EQ(QuodrinTest::SamplesMd5(*same->GetAVFrame()), QuodrinTest::SamplesMd5(*block->GetAVFrame()))
            << target;
    }
}

} // namespace
