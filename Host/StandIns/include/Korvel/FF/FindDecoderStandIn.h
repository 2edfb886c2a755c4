#pragma once

#include <Korvel/FF/FindDecoder.h>

namespace Korvel::Proc::StandIns {

// Our FFmpeg build has no external AAC decoder; tests supply one (any AAC decoder) to reach the
// paths of that implementation, and null to take it away again.
KORVEL_API void SetFDKDecoder(const AVCodec* codec);

// Takes FFmpeg's own decoder of the codec away from the lookups under ImplNames::FFMPEG, DIRECTX
// and NVDEC (hidden true), as in a build without it, or gives it back (false).
KORVEL_API void HideDecoder(AVCodecID codecId, bool hidden);

} // namespace Korvel::Proc::StandIns
