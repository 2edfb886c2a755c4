#pragma once

#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/IDecoderHelperVideo.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <limits>

namespace Korvel::Proc::Codec {

// The helper of codecs that need nothing special: remembers the last reset and passes packets
// and frames unchanged.
class DecoderHelperVideo : public IDecoderHelperVideo {
public:
    DecoderHelperVideo() = default;
    DecoderHelperVideo(const DecoderHelperVideo&) = delete;
    DecoderHelperVideo& operator=(const DecoderHelperVideo&) = delete;
    ~DecoderHelperVideo() override = default;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

    void OnReset(std::int64_t resetTime) override;
    boost::intrusive_ptr<IDataPacket> FilterPacket(const boost::intrusive_ptr<IDataPacket>& packet) override;
    void AdjustFrame(boost::intrusive_ptr<IDataVideo>& frame) override;

protected:
    RefCountImpl m_refCount;
    std::int64_t m_resetTime = std::numeric_limits<std::int64_t>::min();
};

// A new helper for the codec of the format, or null when the codec needs none.
boost::intrusive_ptr<DecoderHelperVideo> CreateDecoderHelper(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format);

} // namespace Korvel::Proc::Codec
