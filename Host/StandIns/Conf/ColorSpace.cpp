/*
 * Prints a colour space and checks its three numbers one by one against FFmpeg's enumerations; no
 * check looks at the other two.
 */
#include <Korvel/Conf/ColorSpace.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <fmt/format.h>

namespace Korvel::Conf {

std::string ColorSpace::ToString() const
{
    return fmt::format("primaries={} transfer={} matrix={}", primaries, transfer, matrix);
}

// Values FFmpeg defines, "unspecified" and "reserved" excluded.
bool IsValidColorPrimaries(std::int32_t primaries)
{
    // AVCOL_PRI_EBU3213 is 22, apart from the run that ends at 12 (SMPTE432), hence its own test:
    // 13 to 21 fail.
    return primaries != AVCOL_PRI_UNSPECIFIED && primaries != AVCOL_PRI_RESERVED && primaries != AVCOL_PRI_RESERVED0 &&
           ((primaries >= AVCOL_PRI_BT709 && primaries <= AVCOL_PRI_SMPTE432) || primaries == AVCOL_PRI_EBU3213);
}

bool IsValidTransferFunction(std::int32_t transfer)
{
    return transfer != AVCOL_TRC_UNSPECIFIED && transfer != AVCOL_TRC_RESERVED && transfer != AVCOL_TRC_RESERVED0 &&
           transfer >= AVCOL_TRC_BT709 && transfer < AVCOL_TRC_NB;
}

bool IsValidYCbCrMatrix(std::int32_t matrix)
{
    // AVCOL_SPC_RGB is 0, so 0 passes here but fails the other two checks.
    return matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED && matrix >= AVCOL_SPC_RGB &&
           matrix < AVCOL_SPC_NB;
}

} // namespace Korvel::Conf
