/*
 * Wraps one raw stream and answers almost every call from it, so a derived class can override a
 * single method and keep the source's behaviour for the rest. Overrides reach the source through
 * the protected pointer. Reserved is the exception: it does nothing and never reaches the source.
 */
#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Streams.h>

#include <utility>

namespace QuodrinTest {

// A raw stream that passes every call on to another; test streams derive from it and change
// only the calls they are about.
class ForwardingRawStream : public Korvel::RefCountedObject<Korvel::Proc::IStreamRaw> {
public:
    using PacketPtr = boost::intrusive_ptr<Korvel::Proc::IDataPacket>;

    // The source must not be null, since the forwarding methods dereference it without a check.
    explicit ForwardingRawStream(boost::intrusive_ptr<Korvel::Proc::IStreamRaw> source) : m_source(std::move(source))
    {
    }

    PacketPtr ReadPacket() override { return m_source->ReadPacket(); }
    Korvel::MediaType GetMediaType() override { return m_source->GetMediaType(); }
    boost::intrusive_ptr<Korvel::IRefCountable> GetParentObject() override { return m_source->GetParentObject(); }
    void Reserved() override {}
    Korvel::Core::Property GetStreamProperty() override { return m_source->GetStreamProperty(); }
    std::int64_t GetEndTime() override { return m_source->GetEndTime(); }
    std::int64_t GetPosition() override { return m_source->GetPosition(); }
    // Goes through the virtual ReadPacket, not the source's ReadData, so a subclass that overrides
    // ReadPacket changes what both calls return.
    boost::intrusive_ptr<Korvel::Proc::IData> ReadData() override { return ReadPacket(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream> initiator) override
    {
        m_source->Seek(position, std::move(initiator));
    }
    std::int64_t GetSeekPosition() override { return m_source->GetSeekPosition(); }
    bool PrepareAfterSeek() override { return m_source->PrepareAfterSeek(); }
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> GetFormatCodecBase() const override
    {
        return m_source->GetFormatCodecBase();
    }
    Korvel::Core::Property GetStatistic() override { return m_source->GetStatistic(); }
    void Stop() override { m_source->Stop(); }
    bool IsStopped() override { return m_source->IsStopped(); }
    void ResetStream() override { m_source->ResetStream(); }
    // The source accepts the visitor in its own name, so the visitor is not shown this wrapper.
    void Accept(Korvel::Proc::IStreamVisitor& visitor) override { m_source->Accept(visitor); }

protected:
    boost::intrusive_ptr<Korvel::Proc::IStreamRaw> m_source;
};

} // namespace QuodrinTest
