/*
 * Completes a color description by keeping every valid component and taking the others from a
 * BT.601 or BT.709 set of defaults. One overload picks the defaults from the matrix, the other
 * from the picture size, and both finish in FillFrom.
 */
#include <Korvel/Conf/ColorUtilities.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Korvel::Conf {
namespace {

constexpr ColorSpace kStandardDefinition{AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M};
constexpr ColorSpace kHighDefinition{AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709};

ColorSpace FillFrom(const ColorSpace& colorSpace, const ColorSpace& defaults)
{
    return {IsValidColorPrimaries(colorSpace.primaries) ? colorSpace.primaries : defaults.primaries,
            IsValidTransferFunction(colorSpace.transfer) ? colorSpace.transfer : defaults.transfer,
            IsValidYCbCrMatrix(colorSpace.matrix) ? colorSpace.matrix : defaults.matrix};
}

} // namespace

ColorSpace ValidateColorSpace(const ColorSpace& colorSpace)
{
    // Only these two matrices select BT.601 defaults; an unspecified matrix gets BT.709.
    const bool bt601 = colorSpace.matrix == AVCOL_SPC_SMPTE170M || colorSpace.matrix == AVCOL_SPC_BT470BG;
    return FillFrom(colorSpace, bt601 ? kStandardDefinition : kHighDefinition);
}

ColorSpace ValidateColorSpace(const ColorSpace& colorSpace, unsigned width, unsigned height)
{
    // One side is enough: 720x576 is standard definition, 1280x536 is high definition.
    const bool highDefinition = width > 1024 || height > 576;
    return FillFrom(colorSpace, highDefinition ? kHighDefinition : kStandardDefinition);
}

} // namespace Korvel::Conf
