#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/ColorSpace.h>

namespace Korvel::Conf {

// The colour space with every member valid: valid members are kept, the others are filled in
// as players assume for untagged video. Deterministic and idempotent. Without a picture size the
// BT.601 set is assumed when the matrix is a BT.601 one, BT.709 otherwise.
KORVEL_API ColorSpace ValidateColorSpace(const ColorSpace& colorSpace);
// The same, choosing by picture size: BT.601 (SMPTE 170M) for standard definition, BT.709 above
// 1024x576.
KORVEL_API ColorSpace ValidateColorSpace(const ColorSpace& colorSpace, unsigned width, unsigned height);

} // namespace Korvel::Conf
