#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/SampleInfo.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace Korvel::FF {

// SampleFormats::None for AV_SAMPLE_FMT_NONE and formats the host does not know.
KORVEL_API Conf::SampleFormats SampleFormatKorvelFromFFMPEG(AVSampleFormat format);
// The channel mask of a layout in native order. Another order keeps its channel count: the mask
// of FFmpeg's default layout for that count, else the lowest that many channel bits; 0 for no
// channels or more than a mask holds.
KORVEL_API Conf::ChannelLayout KorvelFromAVChannelLayout(const AVChannelLayout& layout);
// FFmpeg's default layout for that many channels: native order where FFmpeg has one, else
// unspecified order with that channel count. Owns no allocation, so it can be copied freely.
KORVEL_API AVChannelLayout DefaultAVChannelLayout(int channels);

} // namespace Korvel::FF
