#pragma once

#include <Korvel/Proc/IData.h>

#include <cstdint>
#include <string>

namespace QuodrinTools {

// One line per decoded item: its number, time stamp and duration (microseconds, "none" when
// missing), its size and, when asked, an MD5 of its content.
//
// Checksums: a picture is hashed as its planes packed without padding, which is what FFmpeg's
// framemd5 output hashes for a raw picture in the decoder's pixel format. An audio block is
// hashed as the packed PCM encoder of its sample format gives it (pcm_f32le for flt and fltp,
// pcm_s16le for s16 and s16p, ...), which is what ffmpeg's framemd5 hashes after that encoder,
// block for block. A subtitle is hashed rectangle by
// rectangle: the bitmap rows, the palette, then the text and the ASS line.
std::string VideoLine(std::int64_t number, const Korvel::Proc::IDataVideo& frame, bool checksum);
std::string AudioLine(std::int64_t number, const Korvel::Proc::IDataAudio& block, bool checksum);
std::string SubtitleLine(std::int64_t number, const Korvel::Proc::IDataSubtitle& subtitle, bool checksum);

} // namespace QuodrinTools
