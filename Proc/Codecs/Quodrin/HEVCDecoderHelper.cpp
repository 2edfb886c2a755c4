/*
 * Filters packets after a reset and corrects the start of the frame that follows. OnReset arms the
 * filter, FilterPacket passes or drops packets until an instantaneous refresh disarms it, and
 * AdjustFrame uses up the start time that a drop left behind.
 */
#include <Proc/Codecs/Quodrin/HEVCDecoderHelper.h>

#include <Proc/Common/TimeArithmetic.h>

namespace Korvel::Proc::Codec {
namespace {

constexpr bool HasFlags(std::uint32_t flags, std::uint32_t mask) noexcept
{
    return (flags & mask) == mask;
}

} // namespace

void HEVCDecoderHelper::OnReset(std::int64_t resetTime)
{
    DecoderHelperVideo::OnReset(resetTime);
    m_armed = true;
    m_anchorTime.reset();
    m_pendingStart.reset();
    m_pendingRecorded = false;
}

boost::intrusive_ptr<IDataPacket> HEVCDecoderHelper::FilterPacket(const boost::intrusive_ptr<IDataPacket>& packet)
{
    if (!m_armed || !packet) {
        return packet;
    }
    const std::uint32_t flags = packet->GetFlags();
    // This test must come first: 0x7 contains the bits of 0x3, so a refresh would otherwise count
    // as a random-access point and leave the filter armed.
    if (HasFlags(flags, kInstantaneousRefresh)) {
        m_armed = false;
        return packet;
    }
    if (HasFlags(flags, kRandomAccessPoint)) {
        if (!m_anchorTime) {
            m_anchorTime = packet->GetTimeStamp();
        }
        return packet;
    }
    if (HasFlags(flags, kSkippableLeading) && m_anchorTime && packet->GetTimeStamp() < *m_anchorTime) {
        // m_pendingRecorded outlives the pending start, so later drops cannot stretch a second
        // frame.
        if (!m_pendingRecorded && m_resetTime < *m_anchorTime) {
            m_pendingStart = m_resetTime;
            m_pendingRecorded = true;
        }
        return nullptr;
    }
    return packet;
}

void HEVCDecoderHelper::AdjustFrame(boost::intrusive_ptr<IDataVideo>& frame)
{
    if (!m_pendingStart) {
        return;
    }
    const std::int64_t pending = *m_pendingStart;
    m_pendingStart.reset();
    if (!frame) {
        return;
    }
    const std::int64_t timeStamp = frame->GetTimeStamp();
    // With a reset at 100, a frame at 140 lasting 40 becomes one at 100 lasting 80; its end stays
    // at 180.
    if (pending < timeStamp) {
        frame->SetTimeStamp(pending);
        frame->SetDuration(SaturatingAdd(frame->GetDuration(), SaturatingSub(timeStamp, pending)));
    }
}

} // namespace Korvel::Proc::Codec
