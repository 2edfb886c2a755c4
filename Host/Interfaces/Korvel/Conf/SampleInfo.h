#pragma once

#include <Korvel/Api.h>

#include <cstdint>

namespace Korvel::Conf {

// Sample formats, numbered as FFmpeg's AVSampleFormat; None is -1.
enum class SampleFormats : std::int32_t {
    None = -1,
    U8 = 0,
    S16 = 1,
    S32 = 2,
    FLT = 3,
    DBL = 4,
    U8P = 5,
    S16P = 6,
    S32P = 7,
    FLTP = 8,
    DBLP = 9,
    S64 = 10,
    S64P = 11,
};

// Channel mask in FFmpeg's native order (AV_CH_*); 0 is unknown.
using ChannelLayout = std::uint64_t;

struct KORVEL_API SampleInfo {
    std::int32_t sampleRate = -1; // first member: readers rely on it
    SampleFormats sampleFormat = SampleFormats::None;
    ChannelLayout channelLayout = 0;

    static SampleInfo Init(SampleFormats format, std::int32_t rate, ChannelLayout layout);
    int GetChannelCount() const noexcept;
    bool operator==(const SampleInfo&) const = default;
};

} // namespace Korvel::Conf
