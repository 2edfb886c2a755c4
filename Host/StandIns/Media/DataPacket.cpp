/*
 * Wraps an FFmpeg packet, with its times and flags, as a reference-counted data object. The
 * factory takes over the caller's AVPacket, and the object frees it when its last reference goes.
 * Payload blobs point into that same packet and hold a reference to the object, so the bytes
 * outlive the caller's own reference to it.
 */
#include "Media/DataItem.h"
#include "Media/FFmpegOwners.h"

#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

namespace Korvel::Media {
namespace {

// The payload of a packet: its bytes, kept alive by a reference to the packet.
class PacketPayload final : public RefCountedObject<Proc::IBlob> {
public:
    PacketPayload(boost::intrusive_ptr<const Proc::IDataPacket> packet, AVPacket* avPacket)
        : m_packet(std::move(packet)), m_avPacket(avPacket)
    {
    }

    const std::uint8_t* GetData() const override { return m_avPacket->data; }
    // Writes go straight into the packet's buffer, so the packet and its other payload blobs see
    // them; no copy is made first.
    std::uint8_t* GetWritableData() override { return m_avPacket->data; }
    std::size_t GetSize() const override { return static_cast<std::size_t>(m_avPacket->size); }

private:
    // Keeps the owner of m_avPacket alive; without it the raw pointer below would dangle once the
    // packet object is released.
    boost::intrusive_ptr<const Proc::IDataPacket> m_packet;
    AVPacket* m_avPacket;
};

class DataPacket final : public DataItem<Proc::IDataPacket> {
public:
    DataPacket(PacketPtr packet, std::int64_t decodeTimeStamp, std::uint32_t flags)
        : m_packet(std::move(packet)), m_decodeTimeStamp(decodeTimeStamp), m_flags(flags)
    {
    }

    std::int64_t GetDecodeTimeStamp() const override { return m_decodeTimeStamp; }
    // Read from the AVPacket itself; m_flags is a separate value from the caller and plays no part
    // here.
    bool IsKeyFrame() const override { return (m_packet->flags & AV_PKT_FLAG_KEY) != 0; }
    std::uint32_t GetFlags() const override { return m_flags; }
    AVPacket* GetAVPacket() const override { return m_packet.get(); }
    boost::intrusive_ptr<Proc::IBlob> GetPayload() const override { return new PacketPayload(this, m_packet.get()); }

private:
    PacketPtr m_packet;
    std::int64_t m_decodeTimeStamp;
    std::uint32_t m_flags;
};

} // namespace

// The media kind belongs to the stream; packets do not keep it.
boost::intrusive_ptr<Proc::IDataPacket> DataPacketFF::Create(AVPacket* packet, MediaType /*type*/, std::int64_t timeStamp,
                                                             std::int64_t decodeTimeStamp, std::int64_t duration,
                                                             std::uint32_t flags)
{
    // Ownership is taken before anything can throw, so a failed allocation of the object still
    // frees the packet. The caller must not free or use it as its own afterwards.
    PacketPtr owned(packet);
    boost::intrusive_ptr<Proc::IDataPacket> result(new DataPacket(std::move(owned), decodeTimeStamp, flags));
    result->SetTimeStamp(timeStamp);
    result->SetDuration(duration);
    return result;
}

} // namespace Korvel::Media
