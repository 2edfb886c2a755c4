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
// data object's. Both must land on the packet source's time line, counted from the stream's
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

} // namespace
