#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <string>

// The frames the simulated hardware libraries hand over to OpenGL: a reference to the decoder's
// surface, kept on the graphics card.
namespace Korvel::Media::StandIns {

class KORVEL_API IOnCardVideoFrame : public Proc::IDataVideo {
public:
    // Always PixFmt::GPUSurface.
    virtual PixFmt GetPixelFormat() const = 0;
    // The library that handed the frame over ("D3D11" or "CUDA").
    virtual std::string GetProducer() const = 0;
};

// A frame over its own reference to the surface and to the object the hand-over needs alive.
// Null when the surface can't be referenced.
KORVEL_API boost::intrusive_ptr<Proc::IDataVideo> CreateOnCardVideoFrame(
    const AVFrame& surface, const boost::intrusive_ptr<const IRefCountable>& keepAlive, const std::string& producer);

} // namespace Korvel::Media::StandIns
