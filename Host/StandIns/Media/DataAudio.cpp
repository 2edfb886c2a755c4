/*
 * Makes blocks of audio samples on top of an FFmpeg AVFrame that the block owns and frees. The
 * factory describes the samples in the frame, lets FFmpeg allocate buffers to match, then wraps
 * the frame. A new block has a duration but no time stamp, and its samples stay unwritten until
 * FillSilence or a user of the frame fills them.
 */
#include "Media/DataItem.h"
#include "Media/FFmpegOwners.h"

#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace Korvel::Media {
namespace {

constexpr const char* kSourceFile = "Media/DataAudioFF";

class DataAudio final : public DataItem<Proc::IDataAudio> {
public:
    DataAudio(FramePtr frame, const Conf::SampleInfo& info) : m_frame(std::move(frame)), m_info(info) {}

    Conf::SampleInfo GetSampleInfo() const override { return m_info; }
    AVFrame* GetAVFrame() const override { return m_frame.get(); }
    void FillSilence() override
    {
        // extended_data rather than data: planar audio has one pointer per channel, and data has
        // room for only eight.
        av_samples_set_silence(m_frame->extended_data, 0, m_frame->nb_samples, m_frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(m_frame->format));
    }

private:
    FramePtr m_frame;
    Conf::SampleInfo m_info;
};

} // namespace

boost::intrusive_ptr<Proc::IDataAudio> DataAudioFF::CreateBySampleCount(const Conf::SampleInfo& info, int count)
{
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for AVFrame struct",
                             sizeof(AVFrame));
    }
    frame->format = static_cast<int>(info.sampleFormat);
    frame->sample_rate = info.sampleRate;
    frame->nb_samples = count;
    // The layout must be set before av_frame_get_buffer, which sizes the buffers from it, the
    // format and the count. The rate check keeps the divisor of the duration below positive.
    if (av_channel_layout_from_mask(&frame->ch_layout, info.channelLayout) < 0 || info.sampleRate <= 0 ||
        count < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        // Negative values count as 0, so that the unsigned product can't wrap to a huge size. 1024
        // samples of 2 bytes in 2 channels report 4096.
        const int bytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for audio samples",
                             static_cast<std::uint64_t>(count < 0 ? 0 : count) *
                                 static_cast<std::uint64_t>(bytesPerSample > 0 ? bytesPerSample : 0) *
                                 static_cast<std::uint64_t>(info.GetChannelCount()));
    }
    boost::intrusive_ptr<Proc::IDataAudio> block(new DataAudio(std::move(frame), info));
    // In microseconds, rounded to nearest: 1024 samples at 48000 Hz last 21333.
    block->SetDuration(av_rescale(count, 1000000, info.sampleRate));
    return block;
}

} // namespace Korvel::Media
