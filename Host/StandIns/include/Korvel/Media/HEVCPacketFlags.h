#pragma once

#include <Korvel/Api.h>

#include <cstdint>

struct AVCodecParameters;
struct AVPacket;

namespace Korvel::Media {

// The producer flags of an HEVC packet, from the NAL unit type of its first picture slice:
// 3 for a clean or broken link random-access point (CRA, BLA), 7 for an instantaneous decoding
// refresh (IDR), 0x18 for a skipped leading picture (RASL); 0 for other pictures, for other
// codecs, for packets that are not length-prefixed as the stream's hvcC record says, and for
// damaged packets.
KORVEL_API std::uint32_t HEVCPacketFlags(const AVPacket& packet, const AVCodecParameters& parameters);

} // namespace Korvel::Media
