/*
 * Plays the parent stream in tests: ReadPacket hands out a prepared list of packets in turn, and
 * Seek moves the read index within that list. Calls such as reads, seeks and stops go into a log
 * that tests read back to check what reached the parent and in which order. The log and the stop
 * flag can be used from several threads; the public fields have no lock, so set them before
 * another thread uses the stream.
 */
#pragma once

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/Streams.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace QuodrinTest {

// A scripted raw stream: a packet list, a settable end time and a log of the calls made on it.
class FakeRawStream final : public Korvel::RefCountedObject<Korvel::Proc::IStreamRaw> {
public:
    using PacketPtr = boost::intrusive_ptr<Korvel::Proc::IDataPacket>;

    std::vector<PacketPtr> packets;
    std::size_t nextPacket = 0;
    std::int64_t endTime = std::numeric_limits<std::int64_t>::min();
    Korvel::MediaType mediaType = Korvel::MediaType::Audio;
    // GetFormatCodecBase hands out this same object, so a codec id set through the field is
    // visible to the stream above when it next asks.
    boost::intrusive_ptr<Korvel::Conf::IFormatCodec> format = Korvel::Conf::CreateFormatCodecAudio();
    boost::intrusive_ptr<Korvel::IRefCountable> parentObject;
    std::int64_t seekPosition = 0;
    // Not owned: the initiator is usually the stream above, which owns this one.
    Korvel::Proc::IStream* seekInitiator = nullptr;
    // Benchmarks read millions of packets: the call log would only grow.
    bool recordCalls = true;

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void Log(const std::string& call) const
    {
        if (!recordCalls) {
            return;
        }
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    }
    std::size_t CountCalls(const std::string& call) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t count = 0;
        for (const auto& entry : m_calls) {
            // Whole entries are compared. Seeks are logged with their position, so "Seek 500" can
            // be counted, while "Seek" alone matches nothing.
            count += entry == call ? 1 : 0;
        }
        return count;
    }

    // A packet with only times; the engines under test never look inside.
    void AddPacket(std::int64_t timeStamp, std::int64_t duration = 40)
    {
        packets.push_back(Korvel::Media::DataPacketFF::Create(av_packet_alloc(), mediaType, timeStamp, timeStamp,
                                                              duration));
    }

    PacketPtr ReadPacket() override
    {
        Log("ReadPacket");
        // The index stops at the end of the list, so further reads keep giving null until a packet
        // is added or a seek moves back.
        return nextPacket < packets.size() ? packets[nextPacket++] : nullptr;
    }
    Korvel::MediaType GetMediaType() override { return mediaType; }
    boost::intrusive_ptr<Korvel::IRefCountable> GetParentObject() override { return parentObject; }

    void Reserved() override {}
    Korvel::Core::Property GetStreamProperty() override { return Korvel::Core::Property(""); }
    std::int64_t GetEndTime() override { return endTime; }
    std::int64_t GetPosition() override { return seekPosition; }
    // Shares the index with ReadPacket and appears in the log under that name.
    boost::intrusive_ptr<Korvel::Proc::IData> ReadData() override { return ReadPacket(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream> initiator) override
    {
        Log("Seek " + std::to_string(position));
        seekPosition = position;
        seekInitiator = initiator.get();
        // Lands on the first packet at or after the position.
        nextPacket = 0;
        // With packets at 0, 40 and 80, a seek to 50 stops at index 2, the packet at 80; a seek to
        // 100 ends at index 3 and the next read gives null. The scan follows list order, so
        // packets have to be added in ascending time.
        while (nextPacket < packets.size() && packets[nextPacket]->GetTimeStamp() < position) {
            ++nextPacket;
        }
        // Only the flag changes: ReadPacket does not look at it, so packets are handed out even
        // after Stop.
        m_stopped = false;
    }
    std::int64_t GetSeekPosition() override { return seekPosition; }
    bool PrepareAfterSeek() override { return true; }
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> GetFormatCodecBase() const override { return format; }
    Korvel::Core::Property GetStatistic() override
    {
        Korvel::Core::Property statistics("parent statistics");
        statistics.SetChild("parent", std::string("fake"));
        return statistics;
    }
    void Stop() override
    {
        Log("Stop");
        m_stopped = true;
    }
    bool IsStopped() override { return m_stopped; }
    void ResetStream() override { Log("ResetStream"); }
    void Accept(Korvel::Proc::IStreamVisitor&) override { Log("Accept"); }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
    // Atomic because the reading thread of the stream above can call Stop while another thread
    // asks for the state.
    std::atomic<bool> m_stopped{false};
};

} // namespace QuodrinTest
