/*
 * Builds audio sample descriptions and derives their channel count.
 */
#include <Korvel/Conf/SampleInfo.h>

#include <bit>

namespace Korvel::Conf {

SampleInfo SampleInfo::Init(SampleFormats format, std::int32_t rate, ChannelLayout layout)
{
    SampleInfo info;
    info.sampleRate = rate;
    info.sampleFormat = format;
    info.channelLayout = layout;
    return info;
}

int SampleInfo::GetChannelCount() const noexcept
{
    // Each set bit is one channel: 0b11 gives 2.
    return std::popcount(channelLayout);
}

} // namespace Korvel::Conf
