#include <Proc/Codecs/Quodrin/VideoDecoderCreation.h>

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

#include <Korvel/Proc/DecoderGridVideo.h>

namespace Korvel::Proc::Codec {
namespace {

// A missing raw stream, or one without a video format, is not a grid: the video decoder stream
// then refuses it with its own failure instead of a null dereference here.
bool IsGridFormat(const boost::intrusive_ptr<IStreamRaw>& rawStream)
{
    if (!rawStream) {
        return false;
    }
    const auto format = rawStream->GetFormatCodecVideo();
    return format && format->IsGrid();
}

} // namespace

boost::intrusive_ptr<IStreamVideo> CreateVideoDecoderStream(
    const boost::intrusive_ptr<IStreamRaw>& rawStream, std::unique_ptr<DecoderInternalVideo>& engine,
    const boost::intrusive_ptr<const IEffectFactory>& effectFactory, const std::vector<std::string>& implNames)
{
    if (IsGridFormat(rawStream)) {
        return DecoderGridVideo::CreateDecoderVideoGridWrapper(rawStream, engine, effectFactory, implNames);
    }
    return StreamDecoderVideo::Create(rawStream, engine, implNames);
}

} // namespace Korvel::Proc::Codec
