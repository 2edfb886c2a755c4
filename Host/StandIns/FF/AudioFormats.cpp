/*
 * Converts sample formats and channel layouts between FFmpeg's types and Korvel's, where a layout
 * is a plain bit mask.
 */
#include <Korvel/FF/AudioFormats.h>

namespace Korvel::FF {

Conf::SampleFormats SampleFormatKorvelFromFFMPEG(AVSampleFormat format)
{
    // The cast below relies on both enums sharing their numbering; values outside the range, such
    // as AV_SAMPLE_FMT_NONE (-1), become None.
    if (format < AV_SAMPLE_FMT_U8 || format > AV_SAMPLE_FMT_S64P) {
        return Conf::SampleFormats::None;
    }
    return static_cast<Conf::SampleFormats>(format);
}

Conf::ChannelLayout KorvelFromAVChannelLayout(const AVChannelLayout& layout)
{
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
        return layout.u.mask;
    }
    const int channels = layout.nb_channels;
    if (channels <= 0 || channels > 64) {
        return 0;
    }
    AVChannelLayout defaultLayout{};
    av_channel_layout_default(&defaultLayout, channels);
    const bool native = defaultLayout.order == AV_CHANNEL_ORDER_NATIVE;
    const Conf::ChannelLayout mask = defaultLayout.u.mask;
    av_channel_layout_uninit(&defaultLayout);
    // Without a native default for, say, 20 channels, the mask is (1 << 20) - 1 = 0xFFFFF. 64 is
    // handled apart because shifting a 64-bit value by 64 is undefined.
    if (native) {
        return mask;
    }
    // No layout of FFmpeg's has that many channels: the first native channels, one bit each.
    return channels == 64 ? ~Conf::ChannelLayout{0} : (Conf::ChannelLayout{1} << channels) - 1;
}

AVChannelLayout DefaultAVChannelLayout(int channels)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

} // namespace Korvel::FF
