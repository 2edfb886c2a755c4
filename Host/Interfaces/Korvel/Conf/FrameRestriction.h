#pragma once

#include <cstdint>

namespace Korvel::Conf {

// The frame sizes a hardware decoder accepts, limits included; all zero when they are not known.
struct FrameRestriction {
    std::uint32_t minWidth = 0;
    std::uint32_t maxWidth = 0;
    std::uint32_t minHeight = 0;
    std::uint32_t maxHeight = 0;
};

} // namespace Korvel::Conf
