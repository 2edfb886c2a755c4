/*
 * Builds video streams on hardware engines. Each function makes its engine and lends the holder to
 * CreateVideoDecoderStream, which chooses the kind of stream; the two functions differ only in the
 * engine's class.
 */
#include <Proc/Codecs/Quodrin/HardwareDecoderEntries.h>

#include <Proc/Codecs/Quodrin/DecoderD11.h>
#include <Proc/Codecs/Quodrin/DecoderNVDEC.h>
#include <Proc/Codecs/Quodrin/VideoDecoderCreation.h>

#include <memory>

namespace Korvel::Proc::Codec {

// The engine that nobody takes goes with the holder, also when an exception passes.

boost::intrusive_ptr<IStreamVideo> CreateDirectXDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                        const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                        const std::vector<std::string>& implNames)
{
    // The holder is typed on the base class because the callee takes a non-const reference to
    // exactly that unique_ptr; a unique_ptr to DecoderD11 would not bind to it.
    std::unique_ptr<DecoderInternalVideo> engine = std::make_unique<DecoderD11>(effectFactory);
    return CreateVideoDecoderStream(rawStream, engine, effectFactory, implNames);
}

boost::intrusive_ptr<IStreamVideo> CreateNvidiaDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                       const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                       const std::vector<std::string>& implNames)
{
    std::unique_ptr<DecoderInternalVideo> engine = std::make_unique<DecoderNVDEC>(effectFactory);
    return CreateVideoDecoderStream(rawStream, engine, effectFactory, implNames);
}

} // namespace Korvel::Proc::Codec
