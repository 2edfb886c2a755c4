/*
 * Derives random-access flags for an HEVC packet from its first slice NAL unit. HEVCPacketFlags
 * takes the size of the length fields from the hvcC extradata, walks the length-prefixed units
 * past parameter sets and other non-slice types, and maps the first slice type to flags. A result
 * of 0 covers both an ordinary picture and input that could not be parsed.
 */
#include <Korvel/Media/HEVCPacketFlags.h>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
}

#include <cstddef>

namespace Korvel::Media {
namespace {

constexpr std::uint32_t kRandomAccessPoint = 0x3;
constexpr std::uint32_t kInstantaneousRefresh = 0x7;
constexpr std::uint32_t kSkippableLeading = 0x18;

// NAL unit types of ITU-T H.265 table 7-1.
constexpr unsigned kRaslN = 8;
constexpr unsigned kRaslR = 9;
constexpr unsigned kBlaWLp = 16;
constexpr unsigned kBlaNLp = 18;
constexpr unsigned kIdrWRadl = 19;
constexpr unsigned kIdrNLp = 20;
constexpr unsigned kCraNut = 21;
constexpr unsigned kFirstNonVcl = 32;

// hvcC: configurationVersion 1; lengthSizeMinusOne in the low bits of byte 21.
int NalLengthSize(const AVCodecParameters& parameters)
{
    if (parameters.extradata == nullptr || parameters.extradata_size < 23 || parameters.extradata[0] != 1) {
        return 0;
    }
    // The two low bits hold 0 to 3, so a length field has 1 to 4 bytes.
    return (parameters.extradata[21] & 0x3) + 1;
}

std::uint32_t FlagsOfNalType(unsigned type)
{
    if (type == kRaslN || type == kRaslR) {
        return kSkippableLeading;
    }
    if (type == kIdrWRadl || type == kIdrNLp) {
        return kInstantaneousRefresh;
    }
    if ((type >= kBlaWLp && type <= kBlaNLp) || type == kCraNut) {
        return kRandomAccessPoint;
    }
    return 0;
}

} // namespace

std::uint32_t HEVCPacketFlags(const AVPacket& packet, const AVCodecParameters& parameters)
{
    if (parameters.codec_id != AV_CODEC_ID_HEVC || packet.data == nullptr || packet.size <= 0) {
        return 0;
    }
    const int lengthSize = NalLengthSize(parameters);
    if (lengthSize == 0) {
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(packet.size);
    std::size_t offset = 0;
    // The offset never passes size, so this unsigned subtraction cannot wrap.
    while (size - offset >= static_cast<std::size_t>(lengthSize)) {
        std::size_t length = 0;
        for (int byte = 0; byte < lengthSize; ++byte) {
            length = (length << 8) | packet.data[offset++];
        }
        // A NAL unit has a two-byte header and lies inside the packet.
        if (length < 2 || length > size - offset) {
            return 0;
        }
        // The type is the six bits below the top bit: a first header byte of 0x26 gives 19, an IDR
        // picture, and so the flags 0x7.
        const unsigned type = (packet.data[offset] >> 1) & 0x3f;
        if (type < kFirstNonVcl) {
            return FlagsOfNalType(type);
        }
        offset += length;
    }
    return 0;
}

} // namespace Korvel::Media
