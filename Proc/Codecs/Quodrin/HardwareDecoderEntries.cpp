#include <Proc/Codecs/Quodrin/HardwareDecoderEntries.h>

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>
#include <Proc/Codecs/Quodrin/DecoderD11.h>
#include <Proc/Codecs/Quodrin/DecoderNVDEC.h>
#include <Proc/StreamTemplates/StreamBaseImpl.h>

#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/DecoderGridVideo.h>

#include <memory>
#include <stdexcept>

namespace Korvel::Proc::Codec {
namespace {

// An engine that nobody takes is deleted when the holder goes, also when an exception passes.
boost::intrusive_ptr<IStreamVideo> CreateVideoStream(std::unique_ptr<DecoderInternalVideo> engine,
                                                     const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                     const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                     const std::vector<std::string>& implNames)
{
    // Refused as the stream itself refuses a null parent, before anything asks it for its format.
    if (!rawStream) {
        RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION_AS(kStreamBaseImplSource, "StreamImpl"),
                                                      "parentStream is NULL.");
    }
    // A stream without a video format is no grid; the video stream refuses its media kind.
    const bool grid = [&rawStream] {
        const boost::intrusive_ptr<const Conf::IFormatCodecVideo> format = rawStream->GetFormatCodecVideo();
        return format && format->IsGrid();
    }();
    if (grid) {
        return DecoderGridVideo::CreateDecoderVideoGridWrapper(rawStream, engine, effectFactory, implNames);
    }
    return StreamDecoderVideo::Create(rawStream, engine, implNames);
}

} // namespace

boost::intrusive_ptr<IStreamVideo> CreateDirectXDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                        const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                        const std::vector<std::string>& implNames)
{
    return CreateVideoStream(std::make_unique<DecoderD11>(effectFactory), rawStream, effectFactory, implNames);
}

boost::intrusive_ptr<IStreamVideo> CreateNvidiaDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                       const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                       const std::vector<std::string>& implNames)
{
    return CreateVideoStream(std::make_unique<DecoderNVDEC>(effectFactory), rawStream, effectFactory, implNames);
}

} // namespace Korvel::Proc::Codec
