#include <Korvel/FF/CreatePacket.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <climits>

namespace Korvel::FF {

AVPacket* CreatePacket(std::size_t size)
{
    // av_new_packet takes an int and needs room for its padding behind the data.
    if (size > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return nullptr;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        return nullptr;
    }
    if (av_new_packet(packet, static_cast<int>(size)) < 0) {
        av_packet_free(&packet);
        return nullptr;
    }
    return packet;
}

} // namespace Korvel::FF
