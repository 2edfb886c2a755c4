#include <Korvel/FF/AudioFormats.h>

namespace Korvel::FF {

Conf::SampleFormats SampleFormatKorvelFromFFMPEG(AVSampleFormat format)
{
    if (format < AV_SAMPLE_FMT_U8 || format > AV_SAMPLE_FMT_S64P) {
        return Conf::SampleFormats::None;
    }
    return static_cast<Conf::SampleFormats>(format);
}

Conf::ChannelLayout KorvelFromAVChannelLayout(const AVChannelLayout& layout)
{
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : Conf::ChannelLayout{0};
}

AVChannelLayout DefaultAVChannelLayout(int channels)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

} // namespace Korvel::FF
