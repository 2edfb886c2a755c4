#include "Codecs/FFVideoTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>
#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>
#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Media/FileRawStream.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The subtitle engine stamps its items from the AVPacket's own times, the video engine from the
// data object's. Both must land on the packet source's time line, counted from the file's
// start: the transport streams here start 2.4 s and 1.44 s into the file's clock.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Media::FileRawStream;
using Korvel::Proc::Codec::Testing::DataPath;
using Korvel::Proc::Codec::Testing::DefaultEffects;

boost::intrusive_ptr<IStreamSubtitle> OpenSubtitles(const std::string& path)
{
    std::unique_ptr<Codec::DecoderInternal<IStreamSubtitle>> engine(new Codec::DecoderFFMPEGSubtitle(nullptr));
    return Codec::StreamDecoderSubtitle::Create(FileRawStream::Open(path, AVMEDIA_TYPE_SUBTITLE), engine,
                                                {ImplNames::FFMPEG});
}

boost::intrusive_ptr<IStreamVideoDecoder> OpenVideo(const std::string& path)
{
    std::unique_ptr<Codec::DecoderInternalVideo> engine = std::make_unique<Codec::DecoderFFMPEGVideo>(DefaultEffects());
    return Codec::StreamDecoderVideo::Create(FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO), engine,
                                             {ImplNames::FFMPEG});
}

std::vector<boost::intrusive_ptr<IDataPacket>> ReadPackets(const std::string& path, AVMediaType type)
{
    std::vector<boost::intrusive_ptr<IDataPacket>> packets;
    const auto source = FileRawStream::Open(path, type);
    while (auto packet = source->ReadPacket()) {
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The AVPacket's time in microseconds as a decoder reading it rescales it, less the data
// object's time: both are rounded from the same ticks.
void ExpectOwnTimeIsTheObjectsTime(const IDataPacket& packet)
{
    const AVPacket& own = *packet.GetAVPacket();
    if (own.pts == AV_NOPTS_VALUE) {
        EXPECT_EQ(packet.GetTimeStamp(), AV_NOPTS_VALUE);
        return;
    }
    EXPECT_LE(std::llabs(av_rescale_q(own.pts, own.time_base, AV_TIME_BASE_Q) - packet.GetTimeStamp()), 1);
}

TEST(FileRawStreamTimeLine, PacketsAndTheirDecodedItemsShareTheStreamsTimeLine)
{
    struct SubtitleCase {
        const char* file;
        std::size_t seekPacket; // a display set with a picture (scripts/make-fixtures.sh)
    };
    for (const SubtitleCase& c : {SubtitleCase{"sub_dvbsub.ts", 2}, SubtitleCase{"sub_dvbsub_hd.ts", 0}}) {
        SCOPED_TRACE(c.file);
        const std::string path = DataPath(c.file);
        const auto packets = ReadPackets(path, AVMEDIA_TYPE_SUBTITLE);
        ASSERT_GT(packets.size(), c.seekPacket);
        EXPECT_EQ(packets.front()->GetTimeStamp(), 0) << "the stream starts with its first packet";
        for (const auto& packet : packets) {
            ExpectOwnTimeIsTheObjectsTime(*packet);
        }

        // Uncut (the first, or the first after a seek), an item starts at its packet's time
        // plus the decoder's display delay; the engine's alignment moves only cut packets.
        const auto stream = OpenSubtitles(path);
        const auto first = stream->Read();
        ASSERT_TRUE(first);
        const std::int64_t shownAfter = std::int64_t{first->GetAVSubtitle().start_display_time} * 1000;
        EXPECT_EQ(first->GetTimeStamp(), packets.front()->GetTimeStamp() + shownAfter);

        const std::int64_t target = packets[c.seekPacket]->GetTimeStamp();
        stream->Seek(target, nullptr);
        EXPECT_TRUE(stream->PrepareAfterSeek()) << "a subtitle starts at the target";
        const auto found = stream->Read();
        ASSERT_TRUE(found);
        EXPECT_GT(found->GetAVSubtitle().num_rects, 0u);
        EXPECT_EQ(found->GetTimeStamp(),
                  target + std::int64_t{found->GetAVSubtitle().start_display_time} * 1000);
    }

    const std::string video = DataPath("mpeg2_interlaced_tff.ts");
    const auto packets = ReadPackets(video, AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front()->GetTimeStamp(), 0);
    for (const auto& packet : packets) {
        ExpectOwnTimeIsTheObjectsTime(*packet);
    }
    const auto frame = OpenVideo(video)->Read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTimeStamp(), packets.front()->GetTimeStamp());
}

// Video and subtitles of one file on one time line: ffprobe's first pts (1/90000) minus the
// file's start_time.
TEST(FileRawStreamTimeLine, StreamsOfOneFileCountFromTheFilesStart)
{
    struct Case {
        const char* file;
        std::int64_t video;    // first video packet
        std::int64_t subtitle; // first subtitle packet (and decoded subtitle)
        std::int64_t secondBox; // the subtitle packet with the second box
    };
    const std::vector<Case> cases{
        // start_time 1.6 s, the video's (144000); subtitles from 234000 and 414000.
        {"av_dvbsub_after.ts", 0, 1000000, 3000000},
        // start_time 2.4 s, the subtitle's, 0.4 s before the video (252000); second box at 396000.
        {"av_dvbsub_before.ts", 400000, 0, 2000000},
        // start_time 4.4 s, the video's (396000): the subtitle at 216000, 2 s before, is not the
        // file's start; second box at 396000.
        {"av_dvbsub_early.ts", 0, -2000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = DataPath(c.file);
        const auto video = ReadPackets(path, AVMEDIA_TYPE_VIDEO);
        const auto subtitles = ReadPackets(path, AVMEDIA_TYPE_SUBTITLE);
        ASSERT_FALSE(video.empty());
        ASSERT_EQ(subtitles.size(), 4u);
        EXPECT_EQ(video.front()->GetTimeStamp(), c.video);
        EXPECT_EQ(subtitles.front()->GetTimeStamp(), c.subtitle);
        EXPECT_EQ(subtitles[2]->GetTimeStamp(), c.secondBox);
        for (const auto& packet : subtitles) {
            ExpectOwnTimeIsTheObjectsTime(*packet);
        }
        for (const auto& packet : video) {
            ExpectOwnTimeIsTheObjectsTime(*packet);
        }

        const auto stream = OpenSubtitles(path);
        const auto first = stream->Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->GetTimeStamp(), c.subtitle);

        // Seeks count from the same start.
        stream->Seek(c.secondBox, nullptr);
        EXPECT_TRUE(stream->PrepareAfterSeek());
        const auto found = stream->Read();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->GetTimeStamp(), c.secondBox);
        EXPECT_EQ(found->GetAVSubtitle().num_rects, 1u);
    }
}

} // namespace
