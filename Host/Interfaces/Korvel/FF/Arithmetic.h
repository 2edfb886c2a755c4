#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/PixFmt.h>

#include <cstdint>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace Korvel::FF {

// a * b / c rounded to the nearest integer, without intermediate overflow. INT64_MIN when c is
// not positive, b is negative or the result does not fit.
KORVEL_API std::int64_t AvRescale(std::int64_t a, std::int64_t b, std::int64_t c);

// FFmpeg's description of the format; null for AV_PIX_FMT_NONE and formats FFmpeg lacks.
KORVEL_API const AVPixFmtDescriptor* GetPixelFormatDescription(AVPixelFormat format);

// The largest bit depth of any component; 0 without a description.
KORVEL_API int GetPixelChannelMaximalBits(const AVPixFmtDescriptor* description);
// The same for a host format; 0 for formats FFmpeg has no equivalent of.
KORVEL_API int GetPixelChannelMaximalBits(PixFmt format);

} // namespace Korvel::FF
