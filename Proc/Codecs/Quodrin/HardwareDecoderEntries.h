#pragma once

#include <Proc/Common/Export.h>

#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// Hardware video decoder streams the host asks for by name; no creator is registered for them.
// A grid format goes to the grid-decoder library, any other to the video decoder stream; the
// implementation names pass on unchanged, and the engine's Open takes the first as its own.

// Decodes on a Direct3D 11 adapter (DecoderD11).
QUODRIN_EXPORT boost::intrusive_ptr<IStreamVideo>
CreateDirectXDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                     const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                     const std::vector<std::string>& implNames);

// Decodes on an NVIDIA card (DecoderNVDEC).
QUODRIN_EXPORT boost::intrusive_ptr<IStreamVideo>
CreateNvidiaDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                    const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                    const std::vector<std::string>& implNames);

} // namespace Korvel::Proc::Codec
