#pragma once

#include <cstdint>

namespace Korvel::Proc::Codec {

// The widest time gap before an item that a decoder stream fills (with repeats of the next frame
// or with silence), in microseconds. A wider one comes from a broken time line: filling it would
// hand out filler items without end, so the next item follows at once.
inline constexpr std::int64_t kWidestFilledGap = 10LL * 60 * 1000000;

} // namespace Korvel::Proc::Codec
