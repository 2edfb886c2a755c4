#pragma once

#include <Korvel/Api.h>

#include <cstddef>

struct AVPacket;

namespace Korvel::FF {

// A new packet whose data holds size bytes (followed by FFmpeg's zeroed padding) and whose size
// is size; null when it cannot be made. The caller owns it (av_packet_free).
KORVEL_API AVPacket* CreatePacket(std::size_t size);

} // namespace Korvel::FF
