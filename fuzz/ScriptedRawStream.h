/*
 * Plays back a prepared list of packets through the raw stream interface. Its playback state is a
 * single cursor, m_next, which reads advance and which seeks and resets move. The list itself is
 * never altered, so one stream can be replayed many times. Reading also records the time stamp
 * last handed out, which seeking and resetting clear. Nothing here locks, so calls from several
 * threads must be ordered by the caller.
 */
#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <limits>
#include <vector>

namespace QuodrinFuzz {

// An in-memory packet source over a fixed packet list: seeks go to the last key frame at or
// before the position, as the file packet source does; Stop ends the packets until the next seek
// or reset.
class ScriptedRawStream final : public Korvel::RefCountedObject<Korvel::Proc::IStreamRaw> {
public:
    using PacketPtr = boost::intrusive_ptr<Korvel::Proc::IDataPacket>;

    ScriptedRawStream(Korvel::MediaType mediaType, boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> format,
                      std::vector<PacketPtr> packets, std::int64_t endTime)
        : m_mediaType(mediaType), m_format(std::move(format)), m_packets(std::move(packets)), m_endTime(endTime)
    {
    }

    std::size_t CountPackets() const { return m_packets.size(); }

    PacketPtr ReadPacket() override
    {
        // A stop and the end of the list both give null and leave the cursor and m_position alone,
        // so GetPosition keeps the time of the last packet delivered.
        if (m_stopped || m_next >= m_packets.size()) {
            return nullptr;
        }
        m_position = m_packets[m_next]->GetTimeStamp();
        return m_packets[m_next++];
    }
    Korvel::MediaType GetMediaType() override { return m_mediaType; }
    boost::intrusive_ptr<Korvel::IRefCountable> GetParentObject() override { return nullptr; }

    void Reserved() override {}
    Korvel::Core::Property GetStreamProperty() override { return Korvel::Core::Property(); }
    std::int64_t GetEndTime() override { return m_endTime; }
    std::int64_t GetPosition() override { return m_position; }
    boost::intrusive_ptr<Korvel::Proc::IData> ReadData() override { return ReadPacket(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream>) override
    {
        m_seekPosition = position;
        // Without a usable key frame the cursor stays here, and reading starts at the first packet
        // whatever its kind.
        m_next = 0;
        // The scan has no early exit because times may be out of order; the highest matching index
        // wins, not the latest time. With key frames at 0, 500 and 300, a seek to 400 selects the
        // third.
        for (std::size_t index = 0; index < m_packets.size(); ++index) {
            const std::int64_t time = m_packets[index]->GetTimeStamp();
            // kNone is the smallest int64, so without its own test a packet lacking a time would
            // match every position.
            if (m_packets[index]->IsKeyFrame() && time != kNone && time <= position) {
                m_next = index;
            }
        }
        m_position = kNone;
        m_stopped = false;
    }
    std::int64_t GetSeekPosition() override { return m_seekPosition; }
    bool PrepareAfterSeek() override { return true; }
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> GetFormatCodecBase() const override { return m_format; }
    Korvel::Core::Property GetStatistic() override { return Korvel::Core::Property(); }
    void Stop() override { m_stopped = true; }
    bool IsStopped() override { return m_stopped; }
    // Unlike Seek, this leaves m_seekPosition as it was.
    void ResetStream() override
    {
        m_next = 0;
        m_position = kNone;
        m_stopped = false;
    }
    void Accept(Korvel::Proc::IStreamVisitor& visitor) override { visitor.VisitStream("ScriptedRawStream", nullptr); }

private:
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

    const Korvel::MediaType m_mediaType;
    const boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> m_format;
    const std::vector<PacketPtr> m_packets;
    const std::int64_t m_endTime;
    std::size_t m_next = 0;
    std::int64_t m_position = kNone;
    std::int64_t m_seekPosition = kNone;
    bool m_stopped = false;
};

} // namespace QuodrinFuzz
