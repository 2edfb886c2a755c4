#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/FormatCodec.h>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

namespace Korvel::FF {

// The host's description of a stream: a video, audio or subtitle description by codec_type, null
// for other kinds. streamTimeBase becomes the subtitle time base; frameRate the video frame rate
// (0/1 when it is not valid). Video descriptions are flagged as still images when FFmpeg gives
// the codec an "image/" MIME type and the codec is not also a usual motion codec (MJPEG, GIF,
// APNG); still-image decoding sends one packet only.
KORVEL_API boost::intrusive_ptr<Conf::IFormatCodec> FormatCodecFromCodecParameters(
    const AVCodecParameters& parameters, const AVRational& streamTimeBase, const AVRational& frameRate);

// Fills the parameters from the description: codec identifier and type, tag, bit rate, extradata
// (a padded copy), and the video, audio or subtitle fields. The interlace flag is written as
// field_order AV_FIELD_TT (the description keeps no field order) or AV_FIELD_PROGRESSIVE.
// Extradata and channel layout the parameters held before are released.
KORVEL_API void FormatCodecToCodecParameters(const boost::intrusive_ptr<const Conf::IFormatCodec>& format,
                                             AVCodecParameters* parameters);

} // namespace Korvel::FF
