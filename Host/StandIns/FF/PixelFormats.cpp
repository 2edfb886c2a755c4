/*
 * Maps pixel formats between Korvel's enum and FFmpeg's with one constant table that both
 * directions search from the front. A format missing from the table gives the none value of the
 * other enum, so callers have to be ready for it.
 */
#include <Korvel/FF/PixelFormats.h>

#include <array>
#include <utility>

namespace Korvel::FF {
namespace {

// Each value stands once on its side, which makes the two directions exact inverses; a repeated
// value would hide its later pair. Formats with more than 8 bits per component map to the
// little-endian variants.
constexpr std::array kPixelFormats{
    std::pair{PixFmt::YUV420P, AV_PIX_FMT_YUV420P},     std::pair{PixFmt::YUV422P, AV_PIX_FMT_YUV422P},
    std::pair{PixFmt::YUV444P, AV_PIX_FMT_YUV444P},     std::pair{PixFmt::NV12, AV_PIX_FMT_NV12},
    std::pair{PixFmt::YUYV422, AV_PIX_FMT_YUYV422},     std::pair{PixFmt::UYVY422, AV_PIX_FMT_UYVY422},
    std::pair{PixFmt::GRAY8, AV_PIX_FMT_GRAY8},         std::pair{PixFmt::RGB24, AV_PIX_FMT_RGB24},
    std::pair{PixFmt::BGR24, AV_PIX_FMT_BGR24},         std::pair{PixFmt::RGBA, AV_PIX_FMT_RGBA},
    std::pair{PixFmt::BGRA, AV_PIX_FMT_BGRA},           std::pair{PixFmt::ARGB, AV_PIX_FMT_ARGB},
    std::pair{PixFmt::YUVA420P, AV_PIX_FMT_YUVA420P},   std::pair{PixFmt::YUV420P10, AV_PIX_FMT_YUV420P10LE},
    std::pair{PixFmt::YUV422P10, AV_PIX_FMT_YUV422P10LE}, std::pair{PixFmt::YUV444P10, AV_PIX_FMT_YUV444P10LE},
    std::pair{PixFmt::P010, AV_PIX_FMT_P010LE},         std::pair{PixFmt::RGB48, AV_PIX_FMT_RGB48LE},
    std::pair{PixFmt::RGBA64, AV_PIX_FMT_RGBA64LE},     std::pair{PixFmt::GRAY16, AV_PIX_FMT_GRAY16LE},
    std::pair{PixFmt::YUVJ420P, AV_PIX_FMT_YUVJ420P},   std::pair{PixFmt::YUVJ422P, AV_PIX_FMT_YUVJ422P},
    std::pair{PixFmt::YUVJ444P, AV_PIX_FMT_YUVJ444P},   std::pair{PixFmt::PAL8, AV_PIX_FMT_PAL8},
    std::pair{PixFmt::GBRP, AV_PIX_FMT_GBRP},           std::pair{PixFmt::YUV420P12, AV_PIX_FMT_YUV420P12LE},
    std::pair{PixFmt::YUV444P12, AV_PIX_FMT_YUV444P12LE}, std::pair{PixFmt::GBRP10, AV_PIX_FMT_GBRP10LE},
};

} // namespace

AVPixelFormat PixelFormatToFFMPEG(PixFmt format)
{
    for (const auto& [host, ffmpeg] : kPixelFormats) {
        if (host == format) {
            return ffmpeg;
        }
    }
    return AV_PIX_FMT_NONE;
}

// AV_PIX_FMT_YUV420P10LE gives YUV420P10, while its big-endian twin and hardware surface formats
// are not in the table and give None.
PixFmt PixelFormatKorvelFromFFMPEGSafe(AVPixelFormat format)
{
    for (const auto& [host, ffmpeg] : kPixelFormats) {
        if (ffmpeg == format) {
            return host;
        }
    }
    return PixFmt::None;
}

} // namespace Korvel::FF
