/*
 * Gives decoder helpers their reference counting and pass-through defaults, which a codec's own
 * helper overrides where it has to change packets or frames.
 */
#include <Proc/Codecs/Quodrin/DecoderHelperVideo.h>

namespace Korvel::Proc::Codec {

unsigned long DecoderHelperVideo::AddRef() const
{
    return m_refCount.AddRef();
}

unsigned long DecoderHelperVideo::GetRefCount() const
{
    return m_refCount.GetRefCount();
}

unsigned long DecoderHelperVideo::Release() const
{
    // The count is kept in a local because m_refCount is gone after delete this.
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

void DecoderHelperVideo::OnReset(std::int64_t resetTime)
{
    m_resetTime = resetTime;
}

boost::intrusive_ptr<IDataPacket> DecoderHelperVideo::FilterPacket(const boost::intrusive_ptr<IDataPacket>& packet)
{
    return packet;
}

void DecoderHelperVideo::AdjustFrame(boost::intrusive_ptr<IDataVideo>& /*frame*/) {}

} // namespace Korvel::Proc::Codec
