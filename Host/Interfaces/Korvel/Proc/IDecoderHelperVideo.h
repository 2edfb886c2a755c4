#pragma once

#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>

namespace Korvel::Proc {

// A per-codec companion of a video decoder: sees every packet before it is decoded (and may
// drop it), every reset, and every frame handed out (and may correct its times).
class KORVEL_API IDecoderHelperVideo : public virtual IRefCountable {
public:
    virtual void OnReset(std::int64_t resetTime) = 0;
    // The packet to decode, or null to drop it.
    virtual boost::intrusive_ptr<IDataPacket> FilterPacket(const boost::intrusive_ptr<IDataPacket>& packet) = 0;
    virtual void AdjustFrame(boost::intrusive_ptr<IDataVideo>& frame) = 0;

protected:
    IDecoderHelperVideo() = default;
    ~IDecoderHelperVideo() override = default;
};

} // namespace Korvel::Proc
