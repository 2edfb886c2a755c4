/*
 * Looks through the packets of one text subtitle stream and prints a single warning at the first
 * whose bytes are not valid UTF-8. It opens the file for itself, apart from the stream being
 * decoded, so reading here does not move the decoder's position. It is advice only: if the file
 * cannot be opened or read, it returns without a word and leaves errors to the caller's own steps.
 */
#include "TextCheck.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstdio>
#include <memory>

namespace QuodrinTools {
namespace {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUTF8(const std::uint8_t* text, int size)
{
    for (int at = 0; at < size;) {
        const std::uint8_t lead = text[at];
        // The high bits of the first byte give the length. 0 stands for a byte that cannot start a
        // character, such as a stray continuation byte.
        const int length = lead < 0x80            ? 1
                           : (lead >> 5) == 0x06  ? 2
                           : (lead >> 4) == 0x0E  ? 3
                           : (lead >> 3) == 0x1E  ? 4
                                                  : 0;
        if (length == 0 || size - at < length) {
            return false;
        }
        // The mask keeps the payload bits of the first byte. For E2 82 AC the length is 3 and the
        // mask 0x0F, which gives 2; the next bytes add six bits each, making 0x82 and then 0x20AC.
        std::uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (int next = 1; next < length; ++next) {
            if ((text[at + next] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (text[at + next] & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to
        // 0, below 0x80, and is refused as overlong.
        constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

} // namespace

void WarnIfTextIsNotUTF8(const std::string& path, int fileIndex)
{
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        return;
    }
    const std::unique_ptr<AVFormatContext, InputCloser> context(opened);
    if (avformat_find_stream_info(context.get(), nullptr) < 0 || fileIndex < 0 ||
        static_cast<unsigned>(fileIndex) >= context->nb_streams) {
        return;
    }
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(context->streams[fileIndex]->codecpar->codec_id);
    // Bitmap subtitles, video and audio hold no text, so their bytes are not tested.
    if (descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_TEXT_SUB) == 0) {
        return;
    }
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    for (std::int64_t number = 0; packet && av_read_frame(context.get(), packet.get()) >= 0;) {
        const bool ours = packet->stream_index == fileIndex;
        // Tested before the unref, which releases the bytes.
        const bool valid = !ours || IsUTF8(packet->data, packet->size);
        av_packet_unref(packet.get());
        if (!valid) {
            std::fputs(fmt::format("warning: the text of subtitle packet {} is not UTF-8; name its character set "
                                   "with --sub-charset NAME\n",
                                   number)
                           .c_str(),
                       stderr);
            return;
        }
        // Counts packets of this stream alone, from 0, so the number in the warning is not a
        // position among all packets of the file.
        number += ours ? 1 : 0;
    }
}

} // namespace QuodrinTools
