#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

namespace Korvel::Proc {
class SafeFrame;
}

namespace Korvel {

// Whether CUDA frames can be handed over to OpenGL on this machine.
KORVEL_API bool CheckCudaOGLCompatibility();
// An AV_PIX_FMT_CUDA frame as a host frame that stays on the graphics card (host pixel format
// GPUSurface) and holds its own references; null when it can't be handed over.
KORVEL_API boost::intrusive_ptr<Proc::IDataVideo> CudaToOGL(const Proc::SafeFrame& frame);

} // namespace Korvel
