#pragma once

#include <Korvel/Api.h>

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <map>
#include <string>

namespace Korvel {

// FFmpeg's codecs by media kind, each mapped to the text identifier under which the host knows
// it: FFmpeg's own codec name (avcodec_get_name). Built once, on first use.
KORVEL_API const std::map<AVCodecID, std::string>& GetFFVideoCodecsMap();
KORVEL_API const std::map<AVCodecID, std::string>& GetFFAudioCodecsMap();
KORVEL_API const std::map<AVCodecID, std::string>& GetFFSubtitleCodecsMap();

// Any codec FFmpeg describes, whatever its media kind; IFormatCodec::CODEC_ID_NONE ("none") for
// AV_CODEC_ID_NONE and identifiers FFmpeg does not know.
KORVEL_API const std::string& CodecIDToTextID(AVCodecID codecId);
// AV_CODEC_ID_NONE for text FFmpeg does not know.
KORVEL_API AVCodecID CodecIDFromTextID(const std::string& textId);

} // namespace Korvel
