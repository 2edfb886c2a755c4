#pragma once

#include <Korvel/FF/FindDecoder.h>

namespace Korvel::Proc::StandIns {

// Our FFmpeg build has no external AAC decoder; tests supply one (any AAC decoder) to reach the
// paths of that implementation, and null to take it away again.
KORVEL_API void SetFDKDecoder(const AVCodec* codec);

} // namespace Korvel::Proc::StandIns
