/*
 * Describes pixel formats through one constant table that gives the kind, bit depth and chroma
 * subsampling of each. Find searches the table and falls back to a shared default entry, while
 * GetSupportedFormats derives its list from the same rows. A new row therefore reaches both
 * without further changes.
 */
#include <Korvel/Conf/PixFmt.h>

#include <algorithm>
#include <array>

namespace Korvel {
namespace {

using D = PixFmtDescription;

constexpr std::uint32_t kPlanarYUV = D::kYUV | D::kPlanar;

// The last two columns are the horizontal and vertical chroma shifts. With 1, 1 a 1920x1080
// picture has 960x540 chroma samples; with 1, 0 it has 960x1080. The array size must match the
// number of rows: too small does not compile, too large adds default entries at the end.
constexpr std::array<PixFmtDescription, 30> kDescriptions{{
    {PixFmt::YUV420P, kPlanarYUV, 8, 1, 1},
    {PixFmt::YUV422P, kPlanarYUV, 8, 1, 0},
    {PixFmt::GPUSurface, D::kGPUSurface, 0, 0, 0},
    {PixFmt::YUV444P, kPlanarYUV, 8, 0, 0},
    {PixFmt::NV12, D::kYUV | D::kSemiPlanar, 8, 1, 1},
    {PixFmt::YUYV422, D::kYUV, 8, 1, 0},
    {PixFmt::UYVY422, D::kYUV, 8, 1, 0},
    {PixFmt::GRAY8, D::kGray, 8, 0, 0},
    {PixFmt::RGB24, D::kRGB, 8, 0, 0},
    {PixFmt::BGR24, D::kRGB, 8, 0, 0},
    {PixFmt::RGBA, D::kRGB | D::kAlpha, 8, 0, 0},
    {PixFmt::BGRA, D::kRGB | D::kAlpha, 8, 0, 0},
    {PixFmt::ARGB, D::kRGB | D::kAlpha, 8, 0, 0},
    {PixFmt::YUVA420P, kPlanarYUV | D::kAlpha, 8, 1, 1},
    {PixFmt::YUV420P10, kPlanarYUV, 10, 1, 1},
    {PixFmt::YUV422P10, kPlanarYUV, 10, 1, 0},
    {PixFmt::YUV444P10, kPlanarYUV, 10, 0, 0},
    {PixFmt::P010, D::kYUV | D::kSemiPlanar, 10, 1, 1},
    {PixFmt::RGB48, D::kRGB, 16, 0, 0},
    {PixFmt::RGBA64, D::kRGB | D::kAlpha, 16, 0, 0},
    {PixFmt::GRAY16, D::kGray, 16, 0, 0},
    {PixFmt::YUVJ420P, kPlanarYUV, 8, 1, 1},
    {PixFmt::YUVJ422P, kPlanarYUV, 8, 1, 0},
    {PixFmt::YUVJ444P, kPlanarYUV, 8, 0, 0},
    {PixFmt::PAL8, D::kRGB | D::kPalette, 8, 0, 0},
    {PixFmt::GBRP, D::kRGB | D::kPlanar, 8, 0, 0},
    {PixFmt::Unsupported, 0, 0, 0, 0},
    {PixFmt::YUV420P12, kPlanarYUV, 12, 1, 1},
    {PixFmt::YUV444P12, kPlanarYUV, 12, 0, 0},
    {PixFmt::GBRP10, D::kRGB | D::kPlanar, 10, 0, 0},
}};

constexpr PixFmtDescription kUnknown{};

} // namespace

const PixFmtDescription& PixFmtDescription::Find(PixFmt format)
{
    const auto found = std::find_if(kDescriptions.begin(), kDescriptions.end(),
                                    [format](const PixFmtDescription& entry) { return entry.format == format; });
    // Both results have static storage, so the reference stays valid, and an unlisted format needs
    // no null check.
    return found != kDescriptions.end() ? *found : kUnknown;
}

const std::vector<PixFmt>& PixFmtDescription::GetSupportedFormats()
{
    // Built once, on the first call; C++ makes that initialization thread-safe. The order is that
    // of the table.
    static const std::vector<PixFmt> formats = [] {
        std::vector<PixFmt> list;
        for (const PixFmtDescription& entry : kDescriptions) {
            if (entry.format != PixFmt::GPUSurface && entry.format != PixFmt::Unsupported) {
                list.push_back(entry.format);
            }
        }
        return list;
    }();
    return formats;
}

} // namespace Korvel
