/*
 * Compares two containers of one encoding packet by packet, using the parser's conversions in both
 * directions. Demux reads a file into its codec extradata and its list of packets; the
 * parameterised test does this for the .aac and the .m4a file, parses the MP4 configuration and
 * builds one reusable header from it. The loop then strips each ADTS packet to get the MP4 packet,
 * and puts the header before the MP4 packet to get the ADTS packet. Last, the first ADTS header
 * alone must lead back to the MP4 configuration.
 */
#include "CodecParsers/AACTestSupport.h"

#include <Proc/CodecParsers/AACCodecParser.h>

#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// The same encoding stored as an ADTS stream and in an MP4 file: the ADTS packets must be the MP4
// packets behind headers made from the MP4's AudioSpecificConfig, and the other way round.
namespace {

using namespace QuodrinTest;
using namespace Korvel::Proc;

struct Demuxed {
    Bytes extradata;
    std::vector<boost::intrusive_ptr<IDataPacket>> packets;
};

Demuxed Demux(const std::string& path)
{
    Demuxed result;
    AVFormatContext* context = nullptr;
    // On failure avformat_open_input frees the context and leaves the pointer null, so returning
    // without a close leaks nothing.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return result;
    }
    // With an unreadable or multi-stream file the result stays empty, and the packet count
    // assertions in the test report it.
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams == 1) {
        const AVCodecParameters* parameters = context->streams[0]->codecpar;
        result.extradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
        AVPacket* packet = av_packet_alloc();
        while (packet && av_read_frame(context, packet) >= 0) {
            // The clone holds its own reference to the data, so unreferencing the reused packet
            // below does not take the bytes away.
            result.packets.push_back(Korvel::Media::DataPacketFF::Create(av_packet_clone(packet), Korvel::MediaType::Audio,
                                                                         packet->pts, packet->dts, packet->duration));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&context);
    return result;
}

Bytes PacketBytes(const boost::intrusive_ptr<IDataPacket>& packet)
{
    return ToBytes(packet->GetPayload());
}

struct Fixture {
    const char* name;
    std::uint32_t sampleRate; // ffprobe: sample_rate
    unsigned channels;        // ffprobe: channels
    std::size_t packets;      // ffprobe -count_packets
};

class AACFixture : public testing::TestWithParam<Fixture> {};

TEST_P(AACFixture, ADTSAndMP4PacketsConvertIntoEachOther)
{
    const std::filesystem::path dir = QUODRIN_TEST_DATA_DIR;
    const std::filesystem::path adtsPath = dir / (std::string(GetParam().name) + ".aac");
    const std::filesystem::path mp4Path = dir / (std::string(GetParam().name) + ".m4a");
    if (!std::filesystem::exists(adtsPath) || !std::filesystem::exists(mp4Path)) {
        GTEST_SKIP() << "fixture missing: " << GetParam().name;
    }
    const Demuxed adts = Demux(adtsPath.string());
    const Demuxed mp4 = Demux(mp4Path.string());
    ASSERT_EQ(adts.packets.size(), GetParam().packets);
    ASSERT_EQ(mp4.packets.size(), GetParam().packets);
    ASSERT_GE(mp4.extradata.size(), 2u);

    const AudioSpecificConfig config = DataToAudioSpecificConfig(mp4.extradata.data(), mp4.extradata.size());
    EXPECT_EQ(config.sampleRate, GetParam().sampleRate);
    // Configuration and channel count are the same number only for 1 to 6 channels; configuration
    // 7 would mean eight channels.
    EXPECT_EQ(config.channelConfig, GetParam().channels);
    EXPECT_EQ(config.audioObjectType, 2u);

    const boost::intrusive_ptr<IBlob> header =
        ASCtoADTS(Korvel::Media::BlobFF::Create(mp4.extradata.data(), mp4.extradata.size()));
    for (std::size_t i = 0; i < adts.packets.size(); ++i) {
        const Bytes adtsBytes = PacketBytes(adts.packets[i]);
        const ADTSHeader parsed = DataToADTSHeader(adtsBytes.data(), adtsBytes.size());
        ASSERT_EQ(parsed.sampleRate, GetParam().sampleRate) << i;
        ASSERT_EQ(parsed.channelConfig, GetParam().channels) << i;
        // Seven bytes means no CRC word; the header inserted below has none either, so whole
        // packets can be compared.
        ASSERT_EQ(GetADTSHeaderSize(adtsBytes.data(), adtsBytes.size()), 7u) << i;

        ASSERT_EQ(Hex(PacketBytes(RemoveADTSHeader(adts.packets[i]))), Hex(PacketBytes(mp4.packets[i]))) << i;
        ASSERT_EQ(Hex(PacketBytes(InsertADTSHeader(mp4.packets[i], header, false))), Hex(adtsBytes)) << i;
    }

    const AVPacket* first = adts.packets.front()->GetAVPacket();
    const Bytes ascFromADTS = ToBytes(ADTStoASC(ExtractADTSHeader(*first)));
    // Only the leading 16 bits are compared (5 + 4 + 4 + 3), since the MP4 extradata may carry
    // more after them.
    EXPECT_EQ(Hex(ascFromADTS), Hex(Bytes(mp4.extradata.begin(), mp4.extradata.begin() + 2)));
}

INSTANTIATE_TEST_SUITE_P(Files, AACFixture,
                         testing::Values(Fixture{"aac_lc_stereo_44100", 44100, 2, 45},
                                         Fixture{"aac_lc_mono_48000", 48000, 1, 48}),
                         [](const testing::TestParamInfo<Fixture>& param) { return std::string(param.param.name); });

} // namespace
