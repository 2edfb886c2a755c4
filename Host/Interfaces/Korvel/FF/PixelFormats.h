#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/PixFmt.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Korvel::FF {

// AV_PIX_FMT_NONE for None, GPUSurface, Unsupported and formats FFmpeg lacks.
KORVEL_API AVPixelFormat PixelFormatToFFMPEG(PixFmt format);
// PixFmt::None for formats the host does not know.
KORVEL_API PixFmt PixelFormatKorvelFromFFMPEGSafe(AVPixelFormat format);

} // namespace Korvel::FF
