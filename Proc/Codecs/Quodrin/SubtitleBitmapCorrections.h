#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>

// Corrections of decoded bitmap subtitles, made in place before they reach the host. The
// rectangles come from a bitstream: every size, stride, palette and index is checked first.
namespace Korvel::Proc::Codec {

inline constexpr const char* kDecoderFFSubtitleSource = "Proc/Codecs/Quodrin/DecoderFFSubtitle";

// DVB subtitles without a display definition are drawn for this picture.
inline constexpr std::uint32_t kDVBSourceWidth = 720;
inline constexpr std::uint32_t kDVBSourceHeight = 576;
// Largest display side a stream may ask bitmaps to be scaled to; beyond it they stay as drawn.
inline constexpr std::uint32_t kMaxDVBDisplaySide = 8192;

// DVD subtitles only: the yellow tones of the four-colour palette become black, grey and white,
// and the grey moves to the palette index the bitmap uses least.
void FixDVDSubtitlePalette(AVSubtitle* subtitle, AVCodecID codecId);

// Scales every bitmap rectangle from 720 x 576 to the display size, blending neighbouring
// pixels into a new palette of at most 256 colours. A display size of 0 (or above
// kMaxDVBDisplaySide) leaves the bitmaps as they are. Raises Core::MemoryException when a new
// bitmap or palette cannot be allocated; the rectangle then keeps its old ones.
void ScaleDVBSubtitle(AVSubtitle* subtitle, std::uint32_t displayWidth, std::uint32_t displayHeight);

// Whether the DVB subtitle packet carries a display definition segment: its bitmaps are then
// drawn for the display it defines, not for 720 x 576.
bool HasDVBDisplayDefinition(const AVPacket& packet);

} // namespace Korvel::Proc::Codec
