/*
 * Builds the FFmpeg engines and wraps each in the decoder stream of its kind. Every engine is held
 * in a unique_ptr to its base type, which goes to the stream's creator as a named variable, so
 * ownership can move out of it. Audio and subtitle engines go straight to their stream class,
 * while video goes through CreateVideoDecoderStream, which takes the effect factory as well. The
 * two public audio functions share one helper and run the same steps.
 */
#include <Proc/Codecs/Quodrin/DecoderCreationFunctions.h>

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>
#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>
#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>
#include <Proc/Codecs/Quodrin/VideoDecoderCreation.h>

#include <memory>

namespace Korvel::Proc::Codec {
namespace {

boost::intrusive_ptr<IStreamAudio> CreateAudioDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                      const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                      const std::vector<std::string>& implNames)
{
    // The engine's constructor asks the effect factory for a resampler and raises when it gets
    // none, so such a failure comes before the raw stream is used.
    std::unique_ptr<DecoderInternal<IStreamAudio>> engine = std::make_unique<DecoderFFMPEGAudio>(effectFactory);
    return StreamDecoderAudio::Create(rawStream, engine, implNames);
}

} // namespace

boost::intrusive_ptr<IStreamVideo>
CreateFFMPEGVideoDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                         const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                         const std::vector<std::string>& implNames)
{
    std::unique_ptr<DecoderInternalVideo> engine = std::make_unique<DecoderFFMPEGVideo>(effectFactory);
    return CreateVideoDecoderStream(rawStream, engine, effectFactory, implNames);
}

boost::intrusive_ptr<IStreamAudio>
CreateFFMPEGAudioDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                         const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                         const std::vector<std::string>& implNames)
{
    return CreateAudioDecoder(rawStream, effectFactory, implNames);
}

boost::intrusive_ptr<IStreamAudio>
CreateFFMPEGFDKAudioDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                            const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                            const std::vector<std::string>& implNames)
{
    // Nothing here selects FDK: the engine reads its implementation name while it opens, so the
    // name has to arrive in implNames.
    return CreateAudioDecoder(rawStream, effectFactory, implNames);
}

boost::intrusive_ptr<IStreamSubtitle>
CreateFFMPEGSubtitleDecoder(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                            const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                            const std::vector<std::string>& implNames)
{
    // The subtitle engine looks up its decoder as ImplNames::FFMPEG, whatever implNames holds.
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine = std::make_unique<DecoderFFMPEGSubtitle>(effectFactory);
    return StreamDecoderSubtitle::Create(rawStream, engine, implNames);
}

} // namespace Korvel::Proc::Codec
