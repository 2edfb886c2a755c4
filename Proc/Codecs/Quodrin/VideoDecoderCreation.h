#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>

#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// The video stream over a raw stream for a freshly made engine: the grid-decoder library's for a
// format marked as a grid, the video decoder stream's otherwise. Whoever takes the engine takes
// it out of the holder; what is left there stays the caller's to delete.
boost::intrusive_ptr<IStreamVideo> CreateVideoDecoderStream(
    const boost::intrusive_ptr<IStreamRaw>& rawStream, std::unique_ptr<DecoderInternalVideo>& engine,
    const boost::intrusive_ptr<const IEffectFactory>& effectFactory, const std::vector<std::string>& implNames);

} // namespace Korvel::Proc::Codec
