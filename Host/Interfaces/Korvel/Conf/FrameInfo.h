#pragma once

#include <boost/rational.hpp>

#include <cstdint>

namespace Korvel::Conf {

// Picture size and pixel aspect of decoded frames.
struct FrameInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    boost::rational<std::int32_t> pixelAspect{1, 1};

    bool operator==(const FrameInfo&) const = default;
};

} // namespace Korvel::Conf
