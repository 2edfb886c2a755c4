#pragma once

#include <Korvel/Api.h>

#include <cstdint>

extern "C" {
#include <libavcodec/codec.h>
#include <libavcodec/codec_id.h>
}

#include <string>

namespace Korvel::Proc {

// The FFmpeg decoder that implements the codec under the implementation name, or null.
// ImplNames::FFMPEG, DIRECTX and NVDEC give FFmpeg's software decoder of the codec (the hardware
// comes through a device context); FFMPEG_FDK gives FFmpeg's external AAC decoder, for AAC only.
KORVEL_API const AVCodec* FindDecoder(AVCodecID codecId, const std::string& implName);
// The same for a codec text identifier.
KORVEL_API const AVCodec* FindDecoder(const std::string& codecTextId, const std::string& implName);

} // namespace Korvel::Proc
