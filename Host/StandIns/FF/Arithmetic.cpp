/*
 * Guards FFmpeg's rescaling and pixel-descriptor calls against bad ranges and null. A Korvel pixel
 * format is mapped to FFmpeg's enum, then to its descriptor, then to the bit count of its deepest
 * component.
 */
#include <Korvel/FF/Arithmetic.h>
#include <Korvel/FF/PixelFormats.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <limits>

namespace Korvel::FF {

std::int64_t AvRescale(std::int64_t a, std::int64_t b, std::int64_t c)
{
    // av_rescale's own answer to these is INT64_MIN as well; checking first keeps that
    // independent of the FFmpeg version.
    if (c <= 0 || b < 0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return av_rescale(a, b, c);
}

const AVPixFmtDescriptor* GetPixelFormatDescription(AVPixelFormat format)
{
    return av_pix_fmt_desc_get(format);
}

int GetPixelChannelMaximalBits(const AVPixFmtDescriptor* description)
{
    if (description == nullptr) {
        return 0;
    }
    int bits = 0;
    // The bound of 4 is the fixed length of the descriptor's comp array.
    for (int component = 0; component < description->nb_components && component < 4; ++component) {
        bits = std::max(bits, description->comp[component].depth);
    }
    return bits;
}

// A format without a mapping becomes AV_PIX_FMT_NONE, whose descriptor is null, so the result is
// 0.
int GetPixelChannelMaximalBits(PixFmt format)
{
    return GetPixelChannelMaximalBits(GetPixelFormatDescription(PixelFormatToFFMPEG(format)));
}

} // namespace Korvel::FF
