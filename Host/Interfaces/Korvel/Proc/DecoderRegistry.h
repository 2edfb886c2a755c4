#pragma once

#include <Korvel/Api.h>
#include <Korvel/MediaType.h>
#include <Korvel/Proc/DecoderCreator.h>

#include <boost/intrusive_ptr.hpp>

#include <string>

namespace Korvel::Proc {

// The host's decoder registry, handed to a plug-in's Registrator.
class KORVEL_API IDecoderRegistry {
public:
    IDecoderRegistry() = default;
    IDecoderRegistry(const IDecoderRegistry&) = delete;
    IDecoderRegistry& operator=(const IDecoderRegistry&) = delete;
    virtual ~IDecoderRegistry() = default;

    // The registry takes its own reference to a creator it keeps. False when it refuses it.
    virtual bool RegisterCreator(const boost::intrusive_ptr<IDecoderCreator>& creator) = 0;
    // Declares that the implementation decodes the codec for that media kind.
    virtual bool RegisterImplementation(const std::string& implName, MediaType mediaType,
                                        const std::string& codecTextId) = 0;
};

} // namespace Korvel::Proc
