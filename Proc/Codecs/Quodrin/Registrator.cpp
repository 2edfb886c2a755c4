/*
 * Fills the host's decoder registry from its FFmpeg codec tables. Registrator passes the creation
 * functions to RegisterDecoders, which walks the tables, asks FindDecoder about each codec and
 * hands the hits to RegisterOne. IsDecoderAvailable answers the same question for a single codec
 * by its text identifier, without touching a registry.
 */
#include <Proc/Codecs/Quodrin/Registrator.h>

#include <Proc/Codecs/Quodrin/DecoderCreationFunctions.h>

#include <Korvel/FF/CodecTables.h>
#include <Korvel/FF/FindDecoder.h>
#include <Korvel/Proc/ImplNames.h>

#include <vector>

namespace Korvel::Proc::Codec {
namespace {

// A codec entry without a name counts as no decoder, just like a failed lookup.
bool NamesADecoder(const AVCodec* codec)
{
    return codec != nullptr && codec->name != nullptr;
}

template <class X>
void RegisterOne(IDecoderRegistry& registry, const std::string& codecTextId, const std::string& implName,
                 MediaType mediaType, const std::vector<std::string>& compatibleImpls,
                 const DecoderCreationFunction<X>& create)
{
    // The registry takes its own reference; ours goes at the end of the statement.
    registry.RegisterCreator(MakeDecoderCreator<X>(codecTextId, implName, false, compatibleImpls, create));
    registry.RegisterImplementation(implName, mediaType, codecTextId);
}

} // namespace

bool HasDecoder(AVCodecID codecId, const std::string& implName)
{
    // The identifier is tested first, so AV_CODEC_ID_NONE never reaches the lookup.
    return codecId != AV_CODEC_ID_NONE && NamesADecoder(FindDecoder(codecId, implName));
}

void RegisterDecoders(IDecoderRegistry& registry, const DecoderCreationFunctions& creationFunctions)
{
    // These names go to each video creator as its compatible implementations; the list is replaced
    // below before the audio and subtitle creators use it.
    std::vector<std::string> names = {ImplNames::FFMPEG, ImplNames::LIBHEIF};
    if (creationFunctions.video) {
        for (const auto& [codecId, textId] : GetFFVideoCodecsMap()) {
            if (HasDecoder(codecId, ImplNames::FFMPEG)) {
                RegisterOne(registry, textId, ImplNames::FFMPEG, MediaType::Video, names, creationFunctions.video);
            }
        }
    }

    names = {ImplNames::FFMPEG};
    for (const auto& [codecId, textId] : GetFFAudioCodecsMap()) {
        if (creationFunctions.audio && HasDecoder(codecId, ImplNames::FFMPEG)) {
            RegisterOne(registry, textId, ImplNames::FFMPEG, MediaType::Audio, names, creationFunctions.audio);
        }
        // Tested apart from the FFMPEG case, so AAC can get two creators, one, or only this one,
        // depending on the functions supplied and the decoders found.
        if (creationFunctions.audioFDK && codecId == AV_CODEC_ID_AAC &&
            NamesADecoder(FindDecoder(AV_CODEC_ID_AAC, ImplNames::FFMPEG_FDK))) {
            RegisterOne(registry, textId, ImplNames::FFMPEG_FDK, MediaType::Audio, names, creationFunctions.audioFDK);
        }
    }

    if (creationFunctions.subtitle) {
        for (const auto& [codecId, textId] : GetFFSubtitleCodecsMap()) {
            // The lookup goes by the identifier the host maps the codec's text back to.
            if (HasDecoder(CodecIDFromTextID(CodecIDToTextID(codecId)), ImplNames::FFMPEG)) {
                // Registration keeps the table's own textId; the identifier mapped there and back
                // serves the lookup alone.
                RegisterOne(registry, textId, ImplNames::FFMPEG, MediaType::Subtitle, names,
                            creationFunctions.subtitle);
            }
        }
    }
}

bool IsDecoderAvailable(const std::string& codecTextId, const std::string& implName)
{
    return NamesADecoder(FindDecoder(codecTextId, implName));
}

} // namespace Korvel::Proc::Codec

void Registrator(Korvel::Proc::IDecoderRegistry* registry)
{
    if (registry == nullptr) {
        return;
    }
    using namespace Korvel::Proc::Codec;
    // The order must follow the fields of DecoderCreationFunctions: audio and audioFDK have the
    // same type, so swapping them would still compile and register AAC with the wrong function.
    RegisterDecoders(*registry, {CreateFFMPEGVideoDecoder, CreateFFMPEGAudioDecoder, CreateFFMPEGFDKAudioDecoder,
                                 CreateFFMPEGSubtitleDecoder});
}
