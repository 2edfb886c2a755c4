#pragma once

#include <Proc/Codecs/Quodrin/DecoderHelperVideo.h>

#include <cstdint>
#include <optional>

namespace Korvel::Proc::Codec {

// After a reset onto an open-GOP random-access point, the leading pictures that precede it in
// presentation order cannot be decoded correctly: their packets are dropped, and the first
// frame that comes out is stretched back to the reset time so that no gap opens.
class HEVCDecoderHelper : public DecoderHelperVideo {
public:
    // Packet flag masks set by the packet's producer.
    static constexpr std::uint32_t kRandomAccessPoint = 0x3;
    static constexpr std::uint32_t kInstantaneousRefresh = 0x7;
    static constexpr std::uint32_t kSkippableLeading = 0x18;

    void OnReset(std::int64_t resetTime) override;
    boost::intrusive_ptr<IDataPacket> FilterPacket(const boost::intrusive_ptr<IDataPacket>& packet) override;
    void AdjustFrame(boost::intrusive_ptr<IDataVideo>& frame) override;

protected:
    bool m_armed = false;
    std::optional<std::int64_t> m_anchorTime;
    bool m_pendingRecorded = false;
    std::optional<std::int64_t> m_pendingStart;
};

} // namespace Korvel::Proc::Codec
