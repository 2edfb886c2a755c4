#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/DecoderGridVideo.h>

#include <functional>

namespace Korvel::Proc::StandIns {

using GridWrapperMaker = std::function<boost::intrusive_ptr<IStreamVideo>(
    const boost::intrusive_ptr<IStreamRaw>& rawStream, std::unique_ptr<Codec::DecoderInternalVideo>& engine,
    const boost::intrusive_ptr<const IEffectFactory>& effectFactory, const std::vector<std::string>& implNames)>;

// This host has no grid decoder, and its packet source marks no format as a grid: only tests
// make grid formats. They install what the library does with them, taking the engine or not;
// an empty maker (the default) refuses every grid format with a DecoderException and leaves
// the engine in the holder.
KORVEL_API void SetGridWrapperMaker(GridWrapperMaker maker);

} // namespace Korvel::Proc::StandIns
