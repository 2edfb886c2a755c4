/*
 * Checks which flag bits HEVCPacketFlags returns for a packet, given the stream's codec
 * parameters. Each row of a table describes one packet; helpers build its length-prefixed NAL
 * units, and the single test body wraps the bytes in FFmpeg structures with a matching
 * configuration record, then compares the result. Rows with damaged lengths, an unsuitable record
 * or another codec expect zero rather than an error.
 */
#include <Korvel/Media/HEVCPacketFlags.h>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of the type with a two-byte header (type in bits 1..6 of the first byte) and a
// payload byte, prefixed by its length in lengthSize bytes.
Bytes Nal(unsigned type, int lengthSize = 4, std::size_t payload = 1)
{
    // With the default payload the length is 3, so four length bytes give 0, 0, 0, 3 and two give
    // 0, 3: the most significant byte goes first. The length covers the header and the payload but
    // not itself.
    Bytes nal;
    const std::size_t length = 2 + payload;
    for (int byte = lengthSize - 1; byte >= 0; --byte) {
        nal.push_back(static_cast<std::uint8_t>(length >> (8 * byte)));
    }
    // Type 21 becomes 42 here, the same first header byte that the hand-written damaged packets in
    // the table use.
    nal.push_back(static_cast<std::uint8_t>(type << 1));
    // In an HEVC header this means layer 0 and the lowest temporal layer.
    nal.push_back(1);
    nal.insert(nal.end(), payload, 0xAA);
    return nal;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

struct FlagsCase {
    const char* name;
    Bytes packet;
    std::uint32_t expected;
    // The defaults suit an ordinary stream, so a row names these last fields just where it departs
    // from it.
    int lengthSize = 4;
    AVCodecID codec = AV_CODEC_ID_HEVC;
    bool hvcc = true;
};

class HEVCPacketFlagsTable : public testing::TestWithParam<FlagsCase> {};

TEST_P(HEVCPacketFlagsTable, FirstPictureDecides)
{
    const FlagsCase& c = GetParam();
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    ASSERT_NE(parameters, nullptr);
    parameters->codec_id = c.codec;
    // hvcC: version 1, lengthSizeMinusOne in the low two bits of byte 21, no arrays.
    Bytes record(23, 0);
    // Without hvcc the record keeps its size and length field and differs in the version byte
    // alone, so that byte must decide the row.
    record[0] = c.hvcc ? 1 : 0;
    // A lengthSize of 4 gives 0xFF and one of 2 gives 0xFD; the upper six bits are reserved and
    // set.
    record[21] = static_cast<std::uint8_t>(0xFC | (c.lengthSize - 1));
    // The memory must come from FFmpeg's allocator because avcodec_parameters_free releases it,
    // and libavcodec expects zeroed padding behind the extradata.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters->extradata, record.data(), record.size());
    parameters->extradata_size = static_cast<int>(record.size());

    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    // An empty row leaves the packet as av_packet_alloc made it, with null data and size 0, so the
    // function also meets a packet without a buffer.
    if (!c.packet.empty()) {
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(c.packet.size())), 0);
        std::memcpy(packet->data, c.packet.data(), c.packet.size());
    }
    EXPECT_EQ(Korvel::Media::HEVCPacketFlags(*packet, *parameters), c.expected);
    av_packet_free(&packet);
    avcodec_parameters_free(&parameters);
}

// NAL unit types: TRAIL_R 1, RASL_N 8, RASL_R 9, BLA_W_LP 16, BLA_N_LP 18, IDR_W_RADL 19,
// IDR_N_LP 20, CRA 21, VPS 32, SPS 33, PPS 34, AUD 35, prefix SEI 39.
INSTANTIATE_TEST_SUITE_P(
    HEVCPacketFlags, HEVCPacketFlagsTable,
    testing::Values(FlagsCase{"CraAfterParameterSets", Join({Nal(35), Nal(32), Nal(33), Nal(34), Nal(39), Nal(21)}),
                              0x3},
                    FlagsCase{"BlaWithLeading", Join({Nal(16)}), 0x3}, FlagsCase{"BlaNoLeading", Nal(18), 0x3},
                    FlagsCase{"IdrWithDecodableLeading", Join({Nal(35), Nal(19)}), 0x7},
                    FlagsCase{"IdrNoLeading", Nal(20), 0x7}, FlagsCase{"RaslN", Join({Nal(39), Nal(8)}), 0x18},
                    FlagsCase{"RaslR", Nal(9), 0x18}, FlagsCase{"Trail", Nal(1), 0},
                    FlagsCase{"OnlyTheFirstPictureCounts", Join({Nal(1), Nal(21)}), 0},
                    FlagsCase{"TwoByteLengths", Join({Nal(35, 2), Nal(21, 2)}), 0x3, 2},
                    FlagsCase{"OneByteLengths", Nal(20, 1), 0x7, 1},
                    FlagsCase{"NoPictureAtAll", Join({Nal(32), Nal(33)}), 0},
                    FlagsCase{"EmptyPacket", {}, 0},
                    FlagsCase{"LengthBeyondThePacket", Bytes{0, 0, 0, 200, 42, 1, 0xAA}, 0},
                    FlagsCase{"LengthTooShortForAHeader", Bytes{0, 0, 0, 1, 42}, 0},
                    FlagsCase{"HugeLength", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 42, 1}, 0},
                    FlagsCase{"TruncatedLengthField", Bytes{0, 0}, 0},
                    FlagsCase{"AnnexBWithoutRecord", Bytes{0, 0, 0, 1, 42, 1, 0xAA}, 0, 4, AV_CODEC_ID_HEVC, false},
                    FlagsCase{"OtherCodec", Nal(21), 0, 4, AV_CODEC_ID_H264}),
    [](const testing::TestParamInfo<FlagsCase>& param) { return param.param.name; });

} // namespace
