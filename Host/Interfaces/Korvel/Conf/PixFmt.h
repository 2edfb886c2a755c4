#pragma once

#include <Korvel/Api.h>

#include <cstdint>
#include <vector>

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

// What the host knows of one of its pixel formats.
struct KORVEL_API PixFmtDescription {
    static constexpr std::uint32_t kPlanar = 0x01;
    static constexpr std::uint32_t kAlpha = 0x02;
    static constexpr std::uint32_t kRGB = 0x04;
    static constexpr std::uint32_t kPalette = 0x08;
    static constexpr std::uint32_t kYUV = 0x10;
    static constexpr std::uint32_t kGPUSurface = 0x20;
    static constexpr std::uint32_t kGray = 0x40;
    static constexpr std::uint32_t kSemiPlanar = 0x80;

    PixFmt format = PixFmt::None;
    std::uint32_t flags = 0;
    // Bits per colour component; 0 when the format has no picture in memory.
    std::uint8_t depth = 0;
    // log2 of the horizontal and vertical chroma subsampling.
    std::uint8_t chromaShiftW = 0;
    std::uint8_t chromaShiftH = 0;

    // Formats the host does not know get an all-zero description of PixFmt::None.
    static const PixFmtDescription& Find(PixFmt format);
    // Every format the host supports, GPUSurface and Unsupported excluded, in the host's order.
    static const std::vector<PixFmt>& GetSupportedFormats();
};

} // namespace Korvel
