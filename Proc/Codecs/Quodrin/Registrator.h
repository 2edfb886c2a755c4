#pragma once

#include <Proc/Codecs/CodecBase/DecoderCreatorsDefault.h>
#include <Proc/Common/Export.h>

#include <Korvel/Proc/DecoderRegistry.h>
#include <Korvel/Proc/Streams.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <string>

namespace Korvel::Proc::Codec {

// What the registered creators run, one per kind; a kind without a function gets no creators.
struct DecoderCreationFunctions {
    DecoderCreationFunction<IStreamVideo> video;
    DecoderCreationFunction<IStreamAudio> audio;
    // The AAC creator under ImplNames::FFMPEG_FDK.
    DecoderCreationFunction<IStreamAudio> audioFDK;
    DecoderCreationFunction<IStreamSubtitle> subtitle;
};

// Whether FFmpeg has a decoder of the codec under the implementation name; never for
// AV_CODEC_ID_NONE.
bool HasDecoder(AVCodecID codecId, const std::string& implName);

// Registers a creator for every codec of the host's FFmpeg codec tables that FFmpeg decodes:
// video, then audio (AAC also under ImplNames::FFMPEG_FDK when that decoder exists), then
// subtitles, each in ascending codec identifier order. For each creator: RegisterCreator,
// then RegisterImplementation.
void RegisterDecoders(IDecoderRegistry& registry, const DecoderCreationFunctions& creationFunctions);

QUODRIN_EXPORT bool IsDecoderAvailable(const std::string& codecTextId, const std::string& implName);

} // namespace Korvel::Proc::Codec

// The plug-in's entry: registers its decoder creators with the host's registry. A null
// registry registers nothing.
extern "C" QUODRIN_EXPORT void Registrator(Korvel::Proc::IDecoderRegistry* registry);
