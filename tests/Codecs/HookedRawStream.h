#pragma once

#include "Codecs/ForwardingRawStream.h"

#include <functional>
#include <utility>

namespace QuodrinTest {

// A raw stream over another that runs a test's code inside its calls, so that a test can put a
// host call of another thread (or of this one) exactly there. Like a real packet source, it hands
// out no packet while it is stopped.
class HookedRawStream final : public ForwardingRawStream {
public:
    using ForwardingRawStream::ForwardingRawStream;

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
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream> initiator) override
    {
        if (beforeSeek) {
            beforeSeek();
        }
        m_source->Seek(position, std::move(initiator));
    }
    void Stop() override
    {
        if (beforeStop) {
            beforeStop();
        }
        m_source->Stop();
    }
};

} // namespace QuodrinTest
