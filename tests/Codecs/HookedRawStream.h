#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Streams.h>

#include <functional>
#include <utility>

namespace QuodrinTest {

// A raw stream over another that runs a test's code inside its calls, so that a test can put a
// host call of another thread (or of this one) exactly there. Like a real packet source, it hands
// out no packet while it is stopped.
class HookedRawStream final : public Korvel::RefCountedObject<Korvel::Proc::IStreamRaw> {
public:
    using PacketPtr = boost::intrusive_ptr<Korvel::Proc::IDataPacket>;

    explicit HookedRawStream(boost::intrusive_ptr<Korvel::Proc::IStreamRaw> source) : m_source(std::move(source)) {}

    std::function<void()> beforeReadPacket;
    std::function<void()> beforeStop;  // inside Stop, before the source stops
    std::function<void()> beforeSeek;  // inside Seek, before the source seeks

    PacketPtr ReadPacket() override
    {
        if (beforeReadPacket) {
            beforeReadPacket();
        }
        return m_source->IsStopped() ? nullptr : m_source->ReadPacket();
    }
    Korvel::MediaType GetMediaType() override { return m_source->GetMediaType(); }
    boost::intrusive_ptr<Korvel::IRefCountable> GetParentObject() override { return m_source->GetParentObject(); }
    void Reserved() override {}
    Korvel::Core::Property GetStreamProperty() override { return m_source->GetStreamProperty(); }
    std::int64_t GetEndTime() override { return m_source->GetEndTime(); }
    std::int64_t GetPosition() override { return m_source->GetPosition(); }
    boost::intrusive_ptr<Korvel::Proc::IData> ReadData() override { return ReadPacket(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream> initiator) override
    {
        if (beforeSeek) {
            beforeSeek();
        }
        m_source->Seek(position, std::move(initiator));
    }
    std::int64_t GetSeekPosition() override { return m_source->GetSeekPosition(); }
    bool PrepareAfterSeek() override { return m_source->PrepareAfterSeek(); }
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> GetFormatCodecBase() const override
    {
        return m_source->GetFormatCodecBase();
    }
    Korvel::Core::Property GetStatistic() override { return m_source->GetStatistic(); }
    void Stop() override
    {
        if (beforeStop) {
            beforeStop();
        }
        m_source->Stop();
    }
    bool IsStopped() override { return m_source->IsStopped(); }
    void ResetStream() override { m_source->ResetStream(); }
    void Accept(Korvel::Proc::IStreamVisitor& visitor) override { m_source->Accept(visitor); }

private:
    boost::intrusive_ptr<Korvel::Proc::IStreamRaw> m_source;
};

} // namespace QuodrinTest
