#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/D3D11/D11HardwareContext.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

namespace Korvel::Proc {
class SafeFrame;
}

namespace Korvel {

// Hands Direct3D 11 decoder surfaces over to OpenGL on the same adapter.
class KORVEL_API D11VideoConverter : public IRefCountable {
public:
    explicit D11VideoConverter(const boost::intrusive_ptr<D11HardwareContext>& context);
    D11VideoConverter(const D11VideoConverter&) = delete;
    D11VideoConverter& operator=(const D11VideoConverter&) = delete;
    ~D11VideoConverter() override;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

    // An AV_PIX_FMT_D3D11 frame as a host frame that stays on the graphics card (host pixel
    // format GPUSurface) and holds its own references; null when it can't be handed over.
    boost::intrusive_ptr<Proc::IDataVideo> ConvertToOGL(const Proc::SafeFrame& frame);

private:
    RefCountImpl m_refCount;
    boost::intrusive_ptr<D11HardwareContext> m_context;
};

} // namespace Korvel
