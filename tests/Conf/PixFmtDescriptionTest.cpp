/*
 * Checks the pixel format table: class flags, bit depth, chroma shifts, and what Find returns for
 * formats it does not know. EngineDefaultCandidates repeats an engine's filter over the supported
 * formats, so a changed flag or depth in the table shows up as a changed candidate list.
 */
#include <Korvel/Conf/PixFmt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Korvel::PixFmt;
using Korvel::PixFmtDescription;

// The class filter of the video engine's output choice: YUV (0x10) or grey (0x40) or RGB without
// alpha (bits 0x06 equal to 0x04), then 8 bits per component.
std::vector<PixFmt> EngineDefaultCandidates()
{
    std::vector<PixFmt> kept;
    for (const PixFmt format : PixFmtDescription::GetSupportedFormats()) {
        const PixFmtDescription& description = PixFmtDescription::Find(format);
        // Only the RGB test looks at bit 0x02: flags of 0x04 pass it, flags of 0x06 do not. The
        // YUV test ignores alpha, which is why YUVA420P stays in the list while RGBA drops out.
        const bool classKept = (description.flags & 0x10) != 0 || (description.flags & 0x40) != 0 ||
                               (description.flags & 0x06) == 0x04;
        if (classKept && description.depth == 8) {
            kept.push_back(format);
        }
    }
    return kept;
}

TEST(PixFmtDescriptionTest, EngineFilterKeepsEightBitYuvGreyAndOpaqueRgb)
{
    // Vectors compare in order, so this also pins the order in which GetSupportedFormats lists the
    // formats.
    const std::vector<PixFmt> expected{PixFmt::YUV420P, PixFmt::YUV422P,  PixFmt::YUV444P,  PixFmt::NV12,
                                       PixFmt::YUYV422, PixFmt::UYVY422,  PixFmt::GRAY8,    PixFmt::RGB24,
                                       PixFmt::BGR24,   PixFmt::YUVA420P, PixFmt::YUVJ420P, PixFmt::YUVJ422P,
                                       PixFmt::YUVJ444P, PixFmt::PAL8,    PixFmt::GBRP};
    EXPECT_EQ(EngineDefaultCandidates(), expected);
}

TEST(PixFmtDescriptionTest, DepthsAndSubsampling)
{
    struct Case {
        PixFmt format;
        int depth;
        int shiftW;
        int shiftH;
    };
    // A shift of 1 halves the chroma plane: 1920x1080 with shifts 1 and 1 has 960x540 chroma
    // samples, with 1 and 0 it has 960x1080. P010 counts its 10 used bits, not the 16 it stores.
    for (const Case& c : {Case{PixFmt::YUV420P, 8, 1, 1}, Case{PixFmt::YUV422P, 8, 1, 0},
                          Case{PixFmt::YUV444P10, 10, 0, 0}, Case{PixFmt::P010, 10, 1, 1},
                          Case{PixFmt::RGB48, 16, 0, 0}, Case{PixFmt::YUV420P12, 12, 1, 1}}) {
        const PixFmtDescription& description = PixFmtDescription::Find(c.format);
        // Guards against the fallback entry, whose format is None.
        EXPECT_EQ(description.format, c.format);
        EXPECT_EQ(description.depth, c.depth) << static_cast<int>(c.format);
        EXPECT_EQ(description.chromaShiftW, c.shiftW) << static_cast<int>(c.format);
        EXPECT_EQ(description.chromaShiftH, c.shiftH) << static_cast<int>(c.format);
    }
}

TEST(PixFmtDescriptionTest, SurfaceUnsupportedAndUnknownFormatsHaveNoPicture)
{
    EXPECT_EQ(PixFmtDescription::Find(PixFmt::GPUSurface).flags, PixFmtDescription::kGPUSurface);
    EXPECT_EQ(PixFmtDescription::Find(PixFmt::GPUSurface).depth, 0);
    EXPECT_EQ(PixFmtDescription::Find(PixFmt::Unsupported).flags, 0u);
    EXPECT_EQ(PixFmtDescription::Find(PixFmt::Unsupported).depth, 0);
    // Find returns a reference even for numbers outside the enumeration, so callers recognise an
    // unknown format by None, not by an exception.
    for (const PixFmt unknown : {PixFmt::None, static_cast<PixFmt>(999), static_cast<PixFmt>(-7)}) {
        const PixFmtDescription& description = PixFmtDescription::Find(unknown);
        EXPECT_EQ(description.format, PixFmt::None);
        EXPECT_EQ(description.flags, 0u);
        EXPECT_EQ(description.depth, 0);
    }
    const auto& supported = PixFmtDescription::GetSupportedFormats();
    EXPECT_EQ(std::count(supported.begin(), supported.end(), PixFmt::GPUSurface), 0);
    EXPECT_EQ(std::count(supported.begin(), supported.end(), PixFmt::Unsupported), 0);
    // Adding a supported format means raising this count, and extending the candidate list above
    // if the filter keeps it.
    EXPECT_EQ(supported.size(), 28u);
}

} // namespace
