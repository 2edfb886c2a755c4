#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/PixFmt.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <vector>

namespace Korvel::FF {

// The entries, in order, that the scaler accepts as a source (asInput) and can produce
// (asOutput). Formats without an FFmpeg equivalent are dropped.
KORVEL_API std::vector<PixFmt> FilterPixelFormatsForSwScaling(std::vector<PixFmt> list, bool asInput, bool asOutput);

// The entry that loses least when source is converted to it (avcodec_find_best_pix_fmt_of_list);
// hasAlpha counts a lost alpha channel as a loss. Entries without an FFmpeg equivalent are not
// considered. PixFmt::Unsupported when nothing can be chosen: an empty list or no source
// format. loss, when given, receives FFmpeg's FF_LOSS_* bits of the choice.
KORVEL_API PixFmt FindBestPixelFormatOfList(const std::vector<PixFmt>& list, AVPixelFormat source, bool hasAlpha,
                                            int* loss);

} // namespace Korvel::FF
