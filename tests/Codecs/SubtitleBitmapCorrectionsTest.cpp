/*
 * Exercises a palette rewrite, a bitmap rescale and a packet scan for the display size on small
 * subtitles and packets built in memory. Each subtitle test fills a fresh SyntheticSubtitle
 * through Add, in places damages a field afterwards, runs the correction on the AVSubtitle in
 * place and then reads back palette, geometry, pixels or pointers. Ownership follows FFmpeg: what
 * Add and Append attach is released by the destructor, so a null rectangle must be taken out of
 * num_rects before the object dies. The allocation limit used by the failure test is process-wide
 * and has to be lifted again before other code allocates.
 */
#include <Proc/Codecs/Quodrin/SubtitleBitmapCorrections.h>

#include <Korvel/Exceptions/CoreException.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc::Codec;

// A palette entry from its bytes in memory order.
constexpr std::uint32_t BGRA(std::uint32_t blue, std::uint32_t green, std::uint32_t red, std::uint32_t alpha)
{
    // Blue lands in the low byte, so BGRA(0, 254, 254, 255) is 0xFFFEFE00; on a little-endian
    // machine its bytes lie in memory as 0, 254, 254, 255. The parameters are unsigned so that an
    // alpha of 255 can be shifted by 24 without signed overflow.
    return blue | (green << 8) | (red << 16) | (alpha << 24);
}

// A decoded subtitle laid out as FFmpeg lays it out, freed as FFmpeg frees it. Bitmaps and
// palettes are allocated at exactly their stated sizes, so a read beyond them is caught.
class SyntheticSubtitle {
public:
    SyntheticSubtitle() = default;
    // A copy would hold the same rectangle pointers, and the second destructor would free them
    // again.
    SyntheticSubtitle(const SyntheticSubtitle&) = delete;
    ~SyntheticSubtitle() { avsubtitle_free(&subtitle); }

    // pixel(x, y) gives the index at each position; the bytes behind a row hold padding.
    AVSubtitleRect& Add(int x, int y, int w, int h, int linesize, const std::vector<std::uint32_t>& palette,
                        const std::function<std::uint8_t(int, int)>& pixel, std::uint8_t padding = 0xEE)
    {
        // Zeroed memory leaves both data pointers null until they are filled below, so a rectangle
        // without bitmap or palette can still be freed normally.
        auto* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        rect->type = SUBTITLE_BITMAP;
        rect->x = x;
        rect->y = y;
        rect->w = w;
        rect->h = h;
        rect->linesize[0] = linesize;
        rect->nb_colors = static_cast<int>(palette.size());
        // Sizes of zero or less get no bitmap at all; tests that need a bad size together with a
        // real buffer change the fields after Add returns.
        if (w > 0 && h > 0 && linesize > 0) {
            rect->data[0] = static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(linesize) * h));
            for (int row = 0; row < h; ++row) {
                for (int column = 0; column < linesize; ++column) {
                    rect->data[0][row * linesize + column] = column < w ? pixel(column, row) : padding;
                }
            }
        }
        // An empty palette leaves data[1] null and nb_colors at 0.
        if (!palette.empty()) {
            rect->data[1] = static_cast<std::uint8_t*>(av_malloc(palette.size() * sizeof(std::uint32_t)));
            std::memcpy(rect->data[1], palette.data(), palette.size() * sizeof(std::uint32_t));
        }
        // From here the subtitle owns the rectangle. The returned reference survives later calls,
        // because growing the list moves only the array of pointers and not the rectangles.
        Append(rect);
        return *rect;
    }

    // Also takes null, to put a hole in the list. avsubtitle_free goes through each pointer below
    // num_rects, so the caller has to lower the count past such an entry before destruction.
    void Append(AVSubtitleRect* rect)
    {
        subtitle.rects = static_cast<AVSubtitleRect**>(
            av_realloc_array(subtitle.rects, subtitle.num_rects + 1, sizeof(AVSubtitleRect*)));
        subtitle.rects[subtitle.num_rects++] = rect;
    }

    // Starts zeroed: the null rects pointer makes the first av_realloc_array act as a plain
    // allocation.
    AVSubtitle subtitle{};
};

// Copies the first count colours out of the rectangle's byte buffer. The count is not checked
// against nb_colors, so the caller must not ask for more than the palette holds.
std::vector<std::uint32_t> Palette(const AVSubtitleRect& rect, int count)
{
    std::vector<std::uint32_t> palette(static_cast<std::size_t>(count));
    std::memcpy(palette.data(), rect.data[1], palette.size() * sizeof(std::uint32_t));
    return palette;
}

// Indices 0, 1, 2, 3 the given number of times each, row after row.
std::function<std::uint8_t(int, int)> Counts(int w, std::vector<int> counts)
{
    // The pixel's running number in reading order is reduced by each count in turn until it falls
    // inside one. With width 50 and counts 1000, 200, 50, 300, pixel (20, 24) is number 1220; less
    // 1000 and 200 that leaves 20, which is below 50 and gives index 2. Pixels past the sum of the
    // counts get index 0.
    return [w, counts](int x, int y) {
        int position = y * w + x;
        for (std::uint8_t index = 0; index < counts.size(); ++index) {
            if (position < counts[index]) {
                return index;
            }
            position -= counts[index];
        }
        return std::uint8_t{0};
    };
}

const std::uint32_t kTransparent = BGRA(0, 0, 0, 0);
// The tests expect this tone to become kWhite and kYellowGrey to become kGrey, while kYellowBlack
// comes out as it went in.
const std::uint32_t kYellowWhite = BGRA(0, 254, 254, 255);
const std::uint32_t kYellowBlack = BGRA(0, 0, 0, 255);
const std::uint32_t kYellowGrey = BGRA(0, 127, 127, 255);
// Differs from kYellowGrey only by its blue of 10, which is enough to keep it from being replaced.
const std::uint32_t kBlue = BGRA(10, 127, 127, 255);
const std::uint32_t kWhite = BGRA(255, 255, 255, 255);
const std::uint32_t kGrey = BGRA(140, 140, 140, 255);

TEST(FixDVDSubtitlePalette, ReplacesYellowTonesAndMovesGreyToTheLeastUsedIndex)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> palette;
        int w, h, linesize;
        std::function<std::uint8_t(int, int)> pixels;
        std::vector<std::uint32_t> expected;
        // Differs from the default only where a case needs the padding to look like a valid index.
        std::uint8_t padding = 0xEE;
    };
    // In the first case index 2 is used least, with 50 pixels, so the grey from index 3 goes there
    // and the black from index 2 takes its place. In the tie case every index has one pixel, so
    // grey goes from index 3 to index 0 and the white that was there goes to index 3.
    const std::vector<Case> cases{
        {"grey swaps with the least used entry", {kTransparent, kYellowWhite, kYellowBlack, kYellowGrey}, 50, 31, 50,
         Counts(50, {1000, 200, 50, 300}), {kTransparent, kWhite, kGrey, kYellowBlack}},
        {"no grey: rewritten, nothing swapped", {kTransparent, kYellowWhite, kYellowBlack, kBlue}, 10, 10, 10,
         Counts(10, {0, 0, 100, 0}), {kTransparent, kWhite, kYellowBlack, kBlue}},
        {"ties pick the lowest index", {kYellowWhite, kYellowBlack, kTransparent, kYellowGrey}, 4, 1, 4,
         Counts(4, {1, 1, 1, 1}), {BGRA(140, 140, 140, 255), kYellowBlack, kTransparent, kWhite}},
        {"grey already least used stays", {kTransparent, kYellowWhite, kYellowGrey, kYellowBlack}, 10, 1, 10,
         Counts(10, {4, 3, 1, 2}), {kTransparent, kWhite, kGrey, kYellowBlack}},
        {"the last grey entry is the one moved", {kYellowGrey, kYellowWhite, kBlue, kYellowGrey}, 10, 1, 10,
         Counts(10, {5, 3, 0, 2}), {kGrey, kWhite, kGrey, kBlue}},
        {"grey keeps its own alpha", {BGRA(0, 127, 127, 16), kTransparent, kTransparent, kTransparent}, 4, 1, 4,
         Counts(4, {1, 0, 3, 0}), {kTransparent, BGRA(140, 140, 140, 16), kTransparent, kTransparent}},
        // Rows of 4 pixels (two of index 0, two of index 1) and 4 bytes of padding that would
        // count as index 2 if padding were read.
        {"padding is not counted", {kTransparent, kYellowWhite, BGRA(0, 0, 0, 0x22), kYellowGrey}, 4, 2, 8,
         [](int x, int) { return static_cast<std::uint8_t>(x < 2 ? 0 : 1); },
         {kTransparent, kWhite, kGrey, BGRA(0, 0, 0, 0x22)}, 2},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the palette is rewritten in place.
        SyntheticSubtitle s;
        s.Add(0, 0, c.w, c.h, c.linesize, c.palette, c.pixels, c.padding);
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVD_SUBTITLE);
        EXPECT_EQ(Palette(*s.subtitle.rects[0], 4), c.expected) << c.name;
    }
}

TEST(FixDVDSubtitlePalette, LeavesOtherCodecsAndUnusableRectanglesAlone)
{
    const std::vector<std::uint32_t> yellow{kTransparent, kYellowWhite, kYellowBlack, kYellowGrey};
    const auto zeros = [](int, int) { return std::uint8_t{0}; };
    {
        SyntheticSubtitle s;
        s.Add(0, 0, 4, 4, 4, yellow, zeros);
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVB_SUBTITLE);
        EXPECT_EQ(Palette(*s.subtitle.rects[0], 4), yellow) << "not a DVD subtitle";
    }
    {
        SyntheticSubtitle s;
        // The palette holds two tones that would be replaced in a four-colour one, so an unchanged
        // result shows that the rewrite is skipped along with the move.
        s.Add(0, 0, 4, 4, 4, {kTransparent, kYellowWhite, kYellowGrey}, zeros);
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVD_SUBTITLE);
        EXPECT_EQ(Palette(*s.subtitle.rects[0], 3),
                  (std::vector<std::uint32_t>{kTransparent, kYellowWhite, kYellowGrey}))
            << "fewer than four colours";
    }
    {
        SyntheticSubtitle s;
        // The type is changed after Add, so bitmap and palette are present and only the type can
        // cause the refusal.
        s.Add(0, 0, 4, 4, 4, yellow, zeros).type = SUBTITLE_ASS;
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVD_SUBTITLE);
        EXPECT_EQ(Palette(*s.subtitle.rects[0], 4), yellow) << "not a bitmap";
    }
    struct Hostile {
        const char* name;
        std::function<void(AVSubtitleRect&)> spoil;
    };
    // Without usable pixels nothing is counted: every count is 0 and grey moves to index 0.
    const std::vector<Hostile> hostile{
        {"no bitmap", [](AVSubtitleRect& r) { av_freep(&r.data[0]); }},
        {"stride below the width", [](AVSubtitleRect& r) { r.linesize[0] = 3; }},
        {"negative height", [](AVSubtitleRect& r) { r.h = -4; }},
        {"huge width", [](AVSubtitleRect& r) { r.w = INT_MAX; }},
    };
    // The expected palette tells counting from not counting. If the 16 pixels of index 0 were
    // counted, index 1 would be the first unused one and grey would go there; with no count at
    // all, index 0 wins the tie and swaps with index 3.
    for (const Hostile& h : hostile) {
        SyntheticSubtitle s;
        // The damage comes after the buffers were allocated at their proper size. av_freep also
        // nulls the pointer it frees, so the destructor does not free the bitmap twice.
        h.spoil(s.Add(0, 0, 4, 4, 4, yellow, [](int, int) { return std::uint8_t{0}; }));
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVD_SUBTITLE);
        EXPECT_EQ(Palette(*s.subtitle.rects[0], 4),
                  (std::vector<std::uint32_t>{kGrey, kWhite, kYellowBlack, kTransparent}))
            << h.name;
    }
    {
        SyntheticSubtitle s;
        s.Add(0, 0, 4, 4, 4, {}, zeros);
        // A null entry behind a rectangle without colours: the call has to get past both.
        s.Append(nullptr);
        FixDVDSubtitlePalette(&s.subtitle, AV_CODEC_ID_DVD_SUBTITLE);
        // Leaves the null entry outside the count, so the destructor frees only the real
        // rectangle.
        s.subtitle.num_rects = 1;
    }
    // A count without an array, followed by no subtitle at all; both calls only have to return.
    AVSubtitle noRects{};
    noRects.num_rects = 5;
    FixDVDSubtitlePalette(&noRects, AV_CODEC_ID_DVD_SUBTITLE);
    FixDVDSubtitlePalette(nullptr, AV_CODEC_ID_DVD_SUBTITLE);
}

struct Geometry {
    int x, y, w, h;
    bool operator==(const Geometry&) const = default;
};

// Lets a failed comparison print sizes and positions instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Geometry& g)
{
    return out << g.w << "x" << g.h << " at (" << g.x << ", " << g.y << ")";
}

Geometry Of(const AVSubtitleRect& rect)
{
    return {rect.x, rect.y, rect.w, rect.h};
}

// Far enough apart that the scaler does not merge them into one entry.
const std::vector<std::uint32_t> kTwoColours{BGRA(0, 0, 0, 0), BGRA(255, 255, 255, 255)};

std::uint8_t Checker(int x, int y)
{
    // Squares of 4 x 4 pixels that alternate between index 0 and 1: pixel (5, 2) gives (1 + 0) % 2
    // = 1.
    return static_cast<std::uint8_t>((x / 4 + y / 4) % 2);
}

TEST(ScaleDVBSubtitle, ScalesSizeAndPositionFrom720x576)
{
    struct Case {
        std::uint32_t displayWidth, displayHeight;
        Geometry before, after;
    };
    // Adding 1 and clearing the lowest bit makes each value even: at scale 1 a width of 101
    // becomes 102, while 100 becomes 101 and then 100 again. At half scale the 1 x 1 rectangle
    // gives int(0.5) + 1 = 1, which clears to 0, so an empty result is allowed.
    const std::vector<Case> cases{
        // w: (int(100 * 1920 / 720) + 1) & 0xFFFE = 267 & 0xFFFE; h: (int(50 * 1080 / 576) + 1) & 0xFFFE.
        {1920, 1080, {10, 20, 100, 50}, {26, 38, 266, 94}},
        // y: (int(560 * 1.875) + 1) & 0xFFFE = 1050, moved up to 1080 - 76.
        {1920, 1080, {0, 560, 720, 40}, {0, 1004, 1920, 76}},
        {720, 576, {0, 0, 101, 10}, {0, 0, 102, 10}},
        {720, 576, {0, 0, 100, 10}, {0, 0, 100, 10}},
        {720, 576, {7, 9, 100, 10}, {8, 10, 100, 10}},
        // Wider than the display: 720 - 1000 wraps, so the scaled position stays.
        {720, 576, {10, 20, 1000, 50}, {10, 20, 1000, 50}},
        {360, 288, {100, 100, 1, 1}, {50, 50, 0, 0}},
    };
    for (const Case& c : cases) {
        SyntheticSubtitle s;
        s.Add(c.before.x, c.before.y, c.before.w, c.before.h, c.before.w, kTwoColours, Checker);
        ScaleDVBSubtitle(&s.subtitle, c.displayWidth, c.displayHeight);
        const AVSubtitleRect& rect = *s.subtitle.rects[0];
        EXPECT_EQ(Of(rect), c.after) << c.before << " on " << c.displayWidth << "x" << c.displayHeight;
        // The scaled bitmap is packed: its rows follow each other without padding.
        EXPECT_EQ(rect.linesize[0], c.after.w);
        EXPECT_LE(rect.nb_colors, 256);
    }
}

TEST(ScaleDVBSubtitle, BlendsNeighboursInFifths)
{
    // Two pixels, black and white, widened by 1.5: xs = 2x/4 gives x0 = 0, 0, 1, 1 and weights
    // ceil(0.5 * 5) = 3 at the odd columns; the last column has no right neighbour of its own.
    SyntheticSubtitle s;
    // The index equals the column, so the two pixels are the two palette entries in order.
    s.Add(0, 0, 2, 1, 2, {BGRA(0, 0, 0, 255), BGRA(255, 255, 255, 255)},
          [](int x, int) { return static_cast<std::uint8_t>(x); });
    ScaleDVBSubtitle(&s.subtitle, 1080, 576);
    const AVSubtitleRect& rect = *s.subtitle.rects[0];
    ASSERT_EQ(Of(rect), (Geometry{0, 0, 4, 2}));
    // Three fifths of white over two fifths of black, in integer arithmetic: 765 / 5 = 153 in each
    // colour channel, with alpha at 255 on both sides.
    const std::uint32_t blended = BGRA(255 * 3 / 5, 255 * 3 / 5, 255 * 3 / 5, 255);
    const std::vector<std::uint32_t> palette = Palette(rect, rect.nb_colors);
    std::vector<std::uint32_t> firstRow;
    for (int x = 0; x < 4; ++x) {
        // Colours are compared through the palette because the order of its entries is not part of
        // the expectation; at() throws if a pixel names an entry beyond nb_colors.
        firstRow.push_back(palette.at(rect.data[0][x]));
    }
    EXPECT_EQ(firstRow, (std::vector<std::uint32_t>{BGRA(0, 0, 0, 255), blended, kWhite, kWhite}));
    EXPECT_EQ(std::memcmp(rect.data[0], rect.data[0] + 4, 4), 0) << "the second row repeats the only source row";
}

TEST(ScaleDVBSubtitle, ColoursWithinTenShareAnEntry)
{
    struct Case {
        std::uint32_t second;
        int colours;
    };
    // The limit applies to the channel differences added up: 2 + 3 + 5 = 10 still shares an entry,
    // 3 + 3 + 5 = 11 gets its own.
    const std::vector<Case> cases{
        {BGRA(0, 0, 4, 255), 1},
        {BGRA(2, 3, 5, 255), 1},
        {BGRA(3, 3, 5, 255), 2},
        {BGRA(0, 0, 200, 255), 2},
    };
    for (const Case& c : cases) {
        SyntheticSubtitle s;
        s.Add(0, 0, 8, 8, 8, {BGRA(0, 0, 0, 255), c.second}, Checker);
        // At 720 x 576 the size stays 8 x 8 and nothing is blended, so the count depends on the
        // two source colours alone.
        ScaleDVBSubtitle(&s.subtitle, 720, 576);
        EXPECT_EQ(s.subtitle.rects[0]->nb_colors, c.colours) << std::hex << c.second;
    }
}

TEST(ScaleDVBSubtitle, AtMost256ColoursTheRestTakeTheNearest)
{
    // 256 colours at least 11 apart, each in a 4 x 4 block; enlarging blends neighbouring blocks
    // into many more.
    std::vector<std::uint32_t> palette;
    // The colours form a grid with steps of 11 in blue and green. Blue reaches 11 * 22 = 242 and
    // green 11 * 11 = 121, so both fit in a byte; k = 24 gives blue 11 and green 11.
    for (std::uint32_t k = 0; k < 256; ++k) {
        palette.push_back(BGRA(11 * (k % 23), 11 * (k / 23), 0, 255));
    }
    SyntheticSubtitle s;
    // Sixteen blocks across and sixteen down: pixel (5, 9) gives 2 * 16 + 1 = 33, and the last
    // pixel (63, 63) gives 255, so each palette entry is used.
    s.Add(0, 0, 64, 64, 64, palette, [](int x, int y) { return static_cast<std::uint8_t>((y / 4) * 16 + x / 4); });
    ScaleDVBSubtitle(&s.subtitle, 1920, 1080);
    const AVSubtitleRect& rect = *s.subtitle.rects[0];
    ASSERT_EQ(rect.nb_colors, 256);
    const std::vector<std::uint32_t> scaled = Palette(rect, 256);
    // A set drops duplicates, so a size of 256 means that no entry was spent twice on one colour.
    EXPECT_EQ(std::set<std::uint32_t>(scaled.begin(), scaled.end()).size(), 256u)
        << "each entry lies more than ten from the others";
}

TEST(ScaleDVBSubtitle, ReadsRowsAtTheStrideAndIndicesBeyondThePaletteAsTransparent)
{
    SyntheticSubtitle s;
    // Two colours; row 1 uses index 1, row 0 index 0 and one pixel of index 200.
    s.Add(0, 0, 4, 2, 16, {BGRA(0, 0, 200, 255), BGRA(0, 200, 0, 255)},
          [](int x, int y) { return static_cast<std::uint8_t>(y == 1 ? 1 : x == 3 ? 200 : 0); });
    // Scale 1 keeps the 4 x 2 size, so each output pixel can be matched to one source pixel.
    ScaleDVBSubtitle(&s.subtitle, 720, 576);
    const AVSubtitleRect& rect = *s.subtitle.rects[0];
    ASSERT_EQ(Of(rect), (Geometry{0, 0, 4, 2}));
    const std::vector<std::uint32_t> palette = Palette(rect, rect.nb_colors);
    EXPECT_EQ(palette.at(rect.data[0][0]), BGRA(0, 0, 200, 255));
    EXPECT_EQ(palette.at(rect.data[0][3]), kTransparent);
    // The source has a stride of 16 and the output one of 4. Had row 1 been read from byte 4 of
    // the source, it would have met the padding value 0xEE, which lies beyond the two colours and
    // would come out transparent instead of green.
    EXPECT_EQ(palette.at(rect.data[0][4]), BGRA(0, 200, 0, 255)) << "row 1 starts linesize bytes on";
}

TEST(ScaleDVBSubtitle, HostileInputIsLeftAsItIs)
{
    struct Case {
        const char* name;
        std::uint32_t displayWidth, displayHeight;
        std::function<void(AVSubtitleRect&)> spoil;
    };
    const auto none = [](AVSubtitleRect&) {};
    // A display side of 8193 is refused here, while 8192 is accepted and scaled to in the test of
    // positions below.
    const std::vector<Case> cases{
        {"no display width", 0, 1080, none},
        {"no display height", 1920, 0, none},
        {"display above the limit", 8193, 1080, none},
        {"display far above the limit", 0xFFFFFFFF, 0xFFFFFFFF, none},
        {"text rectangle", 1920, 1080, [](AVSubtitleRect& r) { r.type = SUBTITLE_TEXT; }},
        {"no bitmap", 1920, 1080, [](AVSubtitleRect& r) { av_freep(&r.data[0]); }},
        {"no palette", 1920, 1080, [](AVSubtitleRect& r) { av_freep(&r.data[1]); }},
        {"no colours", 1920, 1080, [](AVSubtitleRect& r) { r.nb_colors = 0; }},
        {"zero width", 1920, 1080, [](AVSubtitleRect& r) { r.w = 0; }},
        {"negative height", 1920, 1080, [](AVSubtitleRect& r) { r.h = -1; }},
        {"stride below the width", 1920, 1080, [](AVSubtitleRect& r) { r.linesize[0] = 7; }},
        // 8 x 8 of real pixels claimed as 5000 x 4000: the scaled bitmap would take gigabytes,
        // so the rectangle is refused before a pixel is read.
        {"gigabyte bitmap", 8192, 8192,
         [](AVSubtitleRect& r) {
             // Only the claimed size changes. The buffer stays at 64 bytes, so reading pixels by
             // these numbers would run far past its end.
             r.w = 5000;
             r.h = 4000;
             r.linesize[0] = 5000;
         }},
    };
    for (const Case& c : cases) {
        SyntheticSubtitle s;
        AVSubtitleRect& rect = s.Add(10, 20, 8, 8, 8, kTwoColours, Checker);
        c.spoil(rect);
        // Taken after the damage, because several cases change the size themselves.
        const Geometry before = Of(rect);
        const std::uint8_t* bitmap = rect.data[0];
        ScaleDVBSubtitle(&s.subtitle, c.displayWidth, c.displayHeight);
        EXPECT_EQ(Of(rect), before) << c.name;
        // An equal pointer shows that the bitmap was not replaced; in the case without a bitmap
        // both sides are null.
        EXPECT_EQ(rect.data[0], bitmap) << c.name;
    }
}

TEST(ScaleDVBSubtitle, HostilePositionsAndCountsDoNotOverflow)
{
    SyntheticSubtitle s;
    // The extreme positions sit on a rectangle of valid size, so it is really scaled and its
    // position goes through the arithmetic.
    s.Add(INT_MAX, INT_MIN, 8, 8, 8, kTwoColours, Checker);
    s.Add(-7, 3, 8, 8, 8, kTwoColours, Checker);
    s.Append(nullptr);
    ScaleDVBSubtitle(&s.subtitle, 8192, 8192);
    // int(8 * 8192 / 720) = 91, plus 1 is 92, already even: the odd position does not disturb the
    // width.
    EXPECT_EQ(s.subtitle.rects[0]->w, 92);
    EXPECT_GE(s.subtitle.rects[1]->x, 0) << "positions keep bits 1-15 only";
    // Drops the null entry from the count before the destructor walks the list.
    s.subtitle.num_rects = 2;

    AVSubtitle noRects{};
    noRects.num_rects = 3;
    ScaleDVBSubtitle(&noRects, 1920, 1080);
    ScaleDVBSubtitle(nullptr, 1920, 1080);
}

// Makes av_malloc refuse sizes above the limit while it lives.
class AllocationLimit {
public:
    // av_max_alloc sets one limit for the whole process, so allocations by other threads would be
    // refused as well while this object lives.
    explicit AllocationLimit(std::size_t limit) { av_max_alloc(limit); }
    AllocationLimit(const AllocationLimit&) = delete;
    // INT_MAX is libavutil's default limit, so this does not bring back some other value set
    // earlier.
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
};

TEST(ScaleDVBSubtitle, AllocationFailureRaisesAndLeavesTheRectangle)
{
    struct Case {
        std::size_t limit;
        // The size of the request that failed, as the exception carries it.
        std::uint64_t reportedSize;
    };
    // 10 x 10 doubled is a 20 x 20 bitmap; the palette always takes 1024 bytes.
    const std::vector<Case> cases{{300, 400}, {1000, 1024}};
    // With a limit of 300 both requests are too large, yet 400 is reported, so the bitmap is asked
    // for before the palette. With 1000 the bitmap's 400 bytes succeed and the palette's 1024
    // fail, which covers a failure halfway through.
    for (const Case& c : cases) {
        SyntheticSubtitle s;
        AVSubtitleRect& rect = s.Add(0, 0, 10, 10, 10, kTwoColours, Checker);
        const std::uint8_t* bitmap = rect.data[0];
        try {
            // Set only after the subtitle is built, so Add is not refused. Declared inside the try
            // block, it is destroyed during unwinding, and the checks in the handler run with the
            // normal limit again.
            AllocationLimit limit(c.limit);
            ScaleDVBSubtitle(&s.subtitle, 1440, 1152);
            ADD_FAILURE() << "no exception";
        } catch (const Core::MemoryException& exception) {
            EXPECT_EQ(exception.GetMessage(), "Can't allocate memory for encoder");
            EXPECT_EQ(exception.GetSize(), c.reportedSize);
            // The bare function name is compared, so moving the throw into another function or
            // renaming this one changes the result.
            EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "ResizeDVBSubtitle");
        }
        // Both limits must leave the old size and bitmap in place, so the rectangle may be altered
        // only once both allocations have succeeded.
        EXPECT_EQ(Of(rect), (Geometry{0, 0, 10, 10}));
        EXPECT_EQ(rect.data[0], bitmap);
    }
}

TEST(DVBDisplayDefinition, FindsTheSegmentAmongOthers)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Empty where the packet yields no display size.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> display;
    };
    // The expected sizes are one more than the stored 16-bit values: 0x07 0x7F is 1919 and gives
    // 1920. The case with 0xFFFF expects 65536, which a 16-bit result would wrap to 0. The broken
    // cases cut or mislabel an otherwise similar segment and expect no value, not a partial one.
    const std::vector<Case> cases{
        {"display definition first", {0x0F, 0x14, 0, 1, 0, 5, 0, 0x07, 0x7F, 0x04, 0x37}, std::pair{1920u, 1080u}},
        {"after a page composition",
         {0x0F, 0x10, 0, 1, 0, 2, 0x1E, 0x0B, 0x0F, 0x14, 0, 1, 0, 5, 0, 0x02, 0xCF, 0x02, 0x3F},
         std::pair{720u, 576u}},
        {"after the PES data identifier", {0x20, 0x00, 0x0F, 0x14, 0, 1, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         std::pair{65536u, 65536u}},
        {"page composition only", {0x0F, 0x10, 0, 1, 0, 2, 0x1E, 0x0B, 0x0F, 0x80, 0, 1, 0, 0}, std::nullopt},
        {"length beyond the packet", {0x0F, 0x10, 0, 1, 0xFF, 0xFF, 0x0F, 0x14, 0, 1, 0, 5, 0, 7, 0x7F, 4, 0x37},
         std::nullopt},
        {"display definition too short", {0x0F, 0x14, 0, 1, 0, 4, 0, 7, 0x7F, 4}, std::nullopt},
        {"display definition cut off", {0x0F, 0x14, 0, 1, 0, 5, 0, 7, 0x7F}, std::nullopt},
        {"no sync byte", {0x0E, 0x14, 0, 1, 0, 5, 0, 7, 0x7F, 4, 0x37}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        AVPacket* packet = av_packet_alloc();
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(c.bytes.size())), 0);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!c.bytes.empty()) {
            std::memcpy(packet->data, c.bytes.data(), c.bytes.size());
        }
        const auto display = DVBDisplayDefinition(*packet);
        // A mismatch ends the test here, so the expected pair is read below only when it exists.
        ASSERT_EQ(display.has_value(), c.display.has_value()) << c.name;
        if (display) {
            EXPECT_EQ(display->width, c.display->first) << c.name;
            EXPECT_EQ(display->height, c.display->second) << c.name;
        }
        av_packet_free(&packet);
    }
    // Unlike the empty case above, whose packet still has an allocated buffer, this one has a null
    // data pointer.
    AVPacket empty{};
    EXPECT_FALSE(DVBDisplayDefinition(empty));
}

} // namespace
