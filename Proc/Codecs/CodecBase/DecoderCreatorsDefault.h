#pragma once

#include <Korvel/Proc/DecoderCreator.h>
#include <Korvel/Proc/Effects.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <functional>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// Makes the decoder stream of one kind over a raw packet stream; implNames as given to Create.
template <class X>
using DecoderCreationFunction =
    std::function<boost::intrusive_ptr<X>(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                          const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                          const std::vector<std::string>& implNames)>;

// A creator of X streams (IStreamVideo, IStreamAudio or IStreamSubtitle) for one codec under one
// implementation name. It declares itself compatible with the names of compatibleImpls, creates
// streams only when the first name asked for is its own, and is unavailable without a creation
// function. The result holds the first reference.
template <class X>
boost::intrusive_ptr<IDecoderCreator> MakeDecoderCreator(const std::string& codecId, const std::string& implName,
                                                         bool preferred,
                                                         const std::vector<std::string>& compatibleImpls,
                                                         const DecoderCreationFunction<X>& create);

extern template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamVideo>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                 const DecoderCreationFunction<IStreamVideo>&);
extern template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamAudio>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                 const DecoderCreationFunction<IStreamAudio>&);
extern template boost::intrusive_ptr<IDecoderCreator>
MakeDecoderCreator<IStreamSubtitle>(const std::string&, const std::string&, bool, const std::vector<std::string>&,
                                    const DecoderCreationFunction<IStreamSubtitle>&);

} // namespace Korvel::Proc::Codec
