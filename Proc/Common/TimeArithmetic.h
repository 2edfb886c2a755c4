#pragma once

#include <cstdint>
#include <limits>

// Times from a file are untrusted: sums and differences of them saturate instead of overflowing,
// and never reach INT64_MIN, which marks a missing time.
namespace Korvel::Proc {

inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : kNoTime + 1;
    }
    return sum == kNoTime ? kNoTime + 1 : sum;
}

constexpr std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : kNoTime + 1;
    }
    return difference == kNoTime ? kNoTime + 1 : difference;
}

// The end of an item that starts at timeStamp and lasts duration. An item without a duration
// ends, as far as is known, where it starts; one without a time stamp has no end.
constexpr std::int64_t ItemEnd(std::int64_t timeStamp, std::int64_t duration) noexcept
{
    if (timeStamp == kNoTime) {
        return kNoTime;
    }
    return duration == kNoTime ? timeStamp : SaturatingAdd(timeStamp, duration);
}

} // namespace Korvel::Proc
