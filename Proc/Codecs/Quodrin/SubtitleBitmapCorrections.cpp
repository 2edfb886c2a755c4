#include <Proc/Codecs/Quodrin/SubtitleBitmapCorrections.h>

#include <Korvel/Exceptions/Raise.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace Korvel::Proc::Codec {
namespace {

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kGrey = 0x8C8C8C;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kAlphaMask = 0xFF000000;
constexpr int kBlendSteps = 5;
constexpr int kColourMatchThreshold = 10;
constexpr int kMaxPaletteEntries = 256;
constexpr std::size_t kPaletteBytes = kMaxPaletteEntries * sizeof(std::uint32_t);
constexpr std::uint8_t kDVBSyncByte = 0x0F;
constexpr std::uint8_t kDisplayDefinitionSegment = 0x14;

// Entries are 0xAARRGGBB; byte k of the value is byte k in memory (blue, green, red, alpha).
constexpr int Channel(std::uint32_t entry, int k)
{
    return static_cast<int>((entry >> (8 * k)) & 0xFF);
}

std::uint32_t ReadEntry(const std::uint8_t* palette, int index)
{
    std::uint32_t entry = 0;
    std::memcpy(&entry, palette + static_cast<std::size_t>(index) * sizeof(entry), sizeof(entry));
    return entry;
}

void WriteEntry(std::uint8_t* palette, int index, std::uint32_t entry)
{
    std::memcpy(palette + static_cast<std::size_t>(index) * sizeof(entry), &entry, sizeof(entry));
}

bool IsUsableBitmap(const AVSubtitleRect& rect)
{
    return rect.type == SUBTITLE_BITMAP && rect.data[0] != nullptr && rect.data[1] != nullptr && rect.w > 0 &&
           rect.h > 0 && rect.linesize[0] >= rect.w;
}

// Rows of w bytes, linesize bytes apart: the padding behind each row is no pixel.
const std::uint8_t* Row(const AVSubtitleRect& rect, int y)
{
    return rect.data[0] + static_cast<std::ptrdiff_t>(y) * rect.linesize[0];
}

// Replaces a yellow tone (blue 0, green = red at 0, 127 or 254); true when it turned grey.
bool ReplaceDVDTone(std::uint32_t& entry)
{
    const int green = Channel(entry, 1);
    if (Channel(entry, 0) != 0 || green != Channel(entry, 2)) {
        return false;
    }
    const std::uint32_t alpha = entry & kAlphaMask;
    switch (green) {
    case 0:
        entry = alpha | kBlack;
        return false;
    case 127:
        entry = alpha | kGrey;
        return true;
    case 254:
        entry = alpha | kWhite;
        return false;
    default:
        return false;
    }
}

int LeastUsedDVDIndex(const AVSubtitleRect& rect)
{
    std::array<std::uint64_t, 4> counts{};
    if (rect.data[0] != nullptr && rect.w > 0 && rect.h > 0 && rect.linesize[0] >= rect.w) {
        for (int y = 0; y < rect.h; ++y) {
            const std::uint8_t* row = Row(rect, y);
            for (int x = 0; x < rect.w; ++x) {
                if (row[x] < counts.size()) {
                    ++counts[row[x]];
                }
            }
        }
    }
    return static_cast<int>(std::min_element(counts.begin(), counts.end()) - counts.begin());
}

void FixDVDRect(AVSubtitleRect& rect)
{
    if (rect.type != SUBTITLE_BITMAP || rect.data[1] == nullptr || rect.nb_colors < 4) {
        return;
    }
    std::array<std::uint32_t, 4> palette{};
    std::optional<int> greyIndex;
    for (int k = 0; k < 4; ++k) {
        palette[k] = ReadEntry(rect.data[1], k);
        if (ReplaceDVDTone(palette[k])) {
            greyIndex = k;
        }
    }
    if (greyIndex) {
        const int leastUsed = LeastUsedDVDIndex(rect);
        if (leastUsed != *greyIndex) {
            std::swap(palette[leastUsed], palette[*greyIndex]);
        }
    }
    for (int k = 0; k < 4; ++k) {
        WriteEntry(rect.data[1], k, palette[k]);
    }
}

// (value x scale truncated to 32 bits, plus one) with bits 1-15 kept: the scaled value rounded
// up to an even number, at most 65534. The product is formed in 64 bits, so a hostile value
// cannot overflow it.
std::uint32_t ScaledEven(int value, double scale)
{
    const auto wide = static_cast<std::int64_t>(static_cast<double>(value) * scale);
    const auto narrow = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    return static_cast<std::uint32_t>((std::int64_t{narrow} + 1) & 0xFFFE);
}

struct AVFreeDeleter {
    void operator()(std::uint8_t* pointer) const noexcept { av_free(pointer); }
};
using AVBytes = std::unique_ptr<std::uint8_t, AVFreeDeleter>;

// The palette a resized rectangle builds: colours within the match threshold share an entry.
class ScaledPalette {
public:
    int IndexOf(std::uint32_t colour)
    {
        int best = 0;
        int bestDistance = -1;
        for (int j = 0; j < m_count; ++j) {
            int distance = 0;
            for (int k = 0; k < 4; ++k) {
                distance += std::abs(Channel(m_entries[j], k) - Channel(colour, k));
            }
            if (bestDistance < 0 || distance < bestDistance) {
                best = j;
                bestDistance = distance;
            }
        }
        if (bestDistance >= 0 && (bestDistance <= kColourMatchThreshold || m_count == kMaxPaletteEntries)) {
            return best;
        }
        m_entries[m_count] = colour;
        return m_count++;
    }

    int Count() const { return m_count; }
    void CopyTo(std::uint8_t* palette) const
    {
        for (int j = 0; j < m_count; ++j) {
            WriteEntry(palette, j, m_entries[j]);
        }
    }

private:
    std::array<std::uint32_t, kMaxPaletteEntries> m_entries{};
    int m_count = 0;
};

// Blends two colours byte by byte; the second weighs `weight` fifths.
std::uint32_t Blend(std::uint32_t first, std::uint32_t second, int weight)
{
    std::uint32_t result = 0;
    for (int k = 0; k < 4; ++k) {
        const int value = (Channel(second, k) * weight + Channel(first, k) * (kBlendSteps - weight)) / kBlendSteps;
        result |= static_cast<std::uint32_t>(value) << (8 * k);
    }
    return result;
}

// A row or column position of the source for a position of the new bitmap: the nearer and the
// further neighbour and the further one's weight in fifths.
struct SourcePosition {
    int near;
    int far;
    int weight;
};

SourcePosition MapPosition(int sourceSize, std::uint32_t position, std::uint32_t newSize)
{
    const float exact = static_cast<float>(sourceSize) * static_cast<float>(position) / static_cast<float>(newSize);
    // Single precision can round the last position up to the size itself.
    const int near = std::min(static_cast<int>(exact), sourceSize - 1);
    const int far = std::min(near + 1, sourceSize - 1);
    const int weight = std::clamp(static_cast<int>(std::ceil((exact - static_cast<float>(near)) * kBlendSteps)), 0,
                                  kBlendSteps);
    return {near, far, weight};
}

void ScaleDVBRect(AVSubtitleRect& rect, std::uint32_t displayWidth, std::uint32_t displayHeight, double scaleX,
                  double scaleY)
{
    if (!IsUsableBitmap(rect) || rect.nb_colors <= 0) {
        return;
    }
    const std::uint32_t newWidth = ScaledEven(rect.w, scaleX);
    const std::uint32_t newHeight = ScaledEven(rect.h, scaleY);
    const std::uint64_t bitmapBytes = std::uint64_t{newWidth} * newHeight;
    // No scaled bitmap larger than the largest display: a hostile size allocates no gigabytes.
    if (bitmapBytes > std::uint64_t{kMaxDVBDisplaySide} * kMaxDVBDisplaySide) {
        return;
    }
    AVBytes bitmap(static_cast<std::uint8_t*>(av_malloc(std::max<std::uint64_t>(bitmapBytes, 1))));
    if (!bitmap) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION_AS(kDecoderFFSubtitleSource, "ResizeDVBSubtitle"),
                             "Can't allocate memory for encoder", bitmapBytes);
    }
    AVBytes palette(static_cast<std::uint8_t*>(av_mallocz(kPaletteBytes)));
    if (!palette) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION_AS(kDecoderFFSubtitleSource, "ResizeDVBSubtitle"),
                             "Can't allocate memory for encoder", kPaletteBytes);
    }

    // Indices beyond the palette read as transparent black.
    const int paletteSize = std::min(rect.nb_colors, kMaxPaletteEntries);
    std::array<std::uint32_t, kMaxPaletteEntries> source{};
    for (int i = 0; i < paletteSize; ++i) {
        source[i] = ReadEntry(rect.data[1], i);
    }

    ScaledPalette scaled;
    for (std::uint32_t y = 0; y < newHeight; ++y) {
        const SourcePosition row = MapPosition(rect.h, y, newHeight);
        const std::uint8_t* upperRow = Row(rect, row.near);
        const std::uint8_t* lowerRow = Row(rect, row.far);
        std::uint8_t* target = bitmap.get() + static_cast<std::size_t>(y) * newWidth;
        for (std::uint32_t x = 0; x < newWidth; ++x) {
            const SourcePosition column = MapPosition(rect.w, x, newWidth);
            const std::uint32_t upper = Blend(source[upperRow[column.near]], source[upperRow[column.far]], column.weight);
            const std::uint32_t lower = Blend(source[lowerRow[column.near]], source[lowerRow[column.far]], column.weight);
            target[x] = static_cast<std::uint8_t>(scaled.IndexOf(Blend(upper, lower, row.weight)));
        }
    }
    scaled.CopyTo(palette.get());

    // Unsigned: a rectangle larger than the display keeps its scaled position.
    const std::uint32_t x = std::min(ScaledEven(rect.x, scaleX), displayWidth - newWidth);
    const std::uint32_t y = std::min(ScaledEven(rect.y, scaleY), displayHeight - newHeight);
    rect.x = static_cast<int>(x);
    rect.y = static_cast<int>(y);
    rect.w = static_cast<int>(newWidth);
    rect.h = static_cast<int>(newHeight);
    av_free(rect.data[0]);
    av_free(rect.data[1]);
    rect.data[0] = bitmap.release();
    rect.data[1] = palette.release();
    rect.nb_colors = scaled.Count();
    rect.linesize[0] = static_cast<int>(newWidth);
}

} // namespace

void FixDVDSubtitlePalette(AVSubtitle* subtitle, AVCodecID codecId)
{
    if (codecId != AV_CODEC_ID_DVD_SUBTITLE || subtitle == nullptr || subtitle->rects == nullptr) {
        return;
    }
    for (unsigned i = 0; i < subtitle->num_rects; ++i) {
        if (subtitle->rects[i] != nullptr) {
            FixDVDRect(*subtitle->rects[i]);
        }
    }
}

void ScaleDVBSubtitle(AVSubtitle* subtitle, std::uint32_t displayWidth, std::uint32_t displayHeight)
{
    if (displayWidth == 0 || displayHeight == 0 || displayWidth > kMaxDVBDisplaySide ||
        displayHeight > kMaxDVBDisplaySide || subtitle == nullptr || subtitle->rects == nullptr) {
        return;
    }
    const double scaleX = static_cast<double>(displayWidth) / kDVBSourceWidth;
    const double scaleY = static_cast<double>(displayHeight) / kDVBSourceHeight;
    const auto count = static_cast<int>(subtitle->num_rects);
    for (int i = 0; i < count; ++i) {
        if (subtitle->rects[i] != nullptr) {
            ScaleDVBRect(*subtitle->rects[i], displayWidth, displayHeight, scaleX, scaleY);
        }
    }
}

// The packet holds segments (sync byte, type, page id, 16-bit length, body), after the PES data
// identifier and stream id when the container kept them.
bool HasDVBDisplayDefinition(const AVPacket& packet)
{
    if (packet.data == nullptr || packet.size < 2) {
        return false;
    }
    const std::uint8_t* position = packet.data;
    const std::uint8_t* const end = packet.data + packet.size;
    if (position[0] == 0x20 && position[1] == 0x00) {
        position += 2;
    }
    while (end - position >= 6 && position[0] == kDVBSyncByte) {
        if (position[1] == kDisplayDefinitionSegment) {
            return true;
        }
        const std::ptrdiff_t length = (std::ptrdiff_t{position[4]} << 8) | position[5];
        if (end - position - 6 < length) {
            break;
        }
        position += 6 + length;
    }
    return false;
}

} // namespace Korvel::Proc::Codec
