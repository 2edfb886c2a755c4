#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {
class DecoderInternalVideo;
}

namespace Korvel::Proc {

// The grid-decoder library: video formats marked as a grid (IFormatCodecVideo::IsGrid) are
// decoded tile by tile into one picture.
class KORVEL_API DecoderGridVideo {
public:
    // The video stream over a grid format. It may take the engine out of the holder; what it
    // leaves there stays the caller's.
    static boost::intrusive_ptr<IStreamVideo>
    CreateDecoderVideoGridWrapper(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                  std::unique_ptr<Codec::DecoderInternalVideo>& engine,
                                  const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                  const std::vector<std::string>& implNames);
};

} // namespace Korvel::Proc
