#pragma once

#include <Korvel/Api.h>

#include <cstdint>
#include <string>

namespace Korvel::Conf {

// Colour description in FFmpeg's numbering (AVColorPrimaries, AVColorTransferCharacteristic,
// AVColorSpace); 2 is "unspecified".
struct KORVEL_API ColorSpace {
    std::int32_t primaries = 2;
    std::int32_t transfer = 2;
    std::int32_t matrix = 2;

    bool operator==(const ColorSpace&) const = default;
    std::string ToString() const;
};

KORVEL_API bool IsValidColorPrimaries(std::int32_t primaries);
KORVEL_API bool IsValidTransferFunction(std::int32_t transfer);
KORVEL_API bool IsValidYCbCrMatrix(std::int32_t matrix);

} // namespace Korvel::Conf
