#pragma once

#include <cstdint>

namespace Korvel {

// The host's pixel formats. The numbering is the host's own; the FFmpeg-wrapper library
// converts to and from AVPixelFormat.
enum class PixFmt : std::int32_t {
    None = -1,
    YUV420P = 0,
    YUV422P = 1,
    GPUSurface = 2, // the frame stays on the graphics card
    YUV444P = 3,
    NV12 = 4,
    YUYV422 = 5,
    UYVY422 = 6,
    GRAY8 = 7,
    RGB24 = 8,
    BGR24 = 9,
    RGBA = 10,
    BGRA = 11,
    ARGB = 12,
    YUVA420P = 13,
    YUV420P10 = 14,
    YUV422P10 = 15,
    YUV444P10 = 16,
    P010 = 17,
    RGB48 = 18,
    RGBA64 = 19,
    GRAY16 = 20,
    YUVJ420P = 21,
    YUVJ422P = 22,
    YUVJ444P = 23,
    PAL8 = 24,
    GBRP = 25,
    Unsupported = 26, // no output format could be chosen
    YUV420P12 = 27,
    YUV444P12 = 28,
    GBRP10 = 29,
};

} // namespace Korvel
