/*
 * Converts audio blocks to a wanted sample description with libswresample and keeps the conversion
 * running from block to block. Process fills gaps in the wanted description from the block, then
 * passes the block on, reuses the running context or builds a new one. Samples a context still
 * holds when the description changes are drained and put ahead of the next block, if both share a
 * description. The stored input and output descriptions must be those the context was built with,
 * since they decide whether it can be reused.
 */
#include "Proc/Resample.h"

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Media/DataFactories.h>

#include <glog/logging.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <limits>
#include <memory>

namespace Korvel::Proc::StandIns {
namespace {

// The lowest 64-bit value marks a missing time stamp, so computed times are kept at least one
// above it.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

struct SwrDeleter {
    void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

bool IsComplete(const Conf::SampleInfo& info)
{
    return info.sampleFormat != Conf::SampleFormats::None && info.sampleRate > 0 && info.channelLayout != 0;
}

// Converts every block to the sample description it was last given; parts of the description
// that are unset (no format, no rate, no layout) keep the block's own.
class Resample final : public RefCountedObject<IResample> {
public:
    void SetFormatCodec(const boost::intrusive_ptr<const Conf::IFormatCodecAudio>& format) override
    {
        // Without a format the target is empty and Resolve returns the block's own description. A
        // running context is left alone here; the next Process compares descriptions and drains
        // it.
        m_target = format ? format->GetSampleInfo() : Conf::SampleInfo{};
    }

    // Samples still held are discarded, not handed out. The target stays, and the next block that
    // needs converting builds a new context.
    void ResetEffect() override { m_context.reset(); }

    void Process(boost::intrusive_ptr<IDataAudio>& block) override
    {
        if (!block || block->GetAVFrame() == nullptr) {
            return;
        }
        const Conf::SampleInfo input = block->GetSampleInfo();
        const Conf::SampleInfo output = Resolve(input);
        if (output == input || !IsComplete(input) || !IsComplete(output)) {
            // Nothing to convert, or nothing we could convert: the block passes unchanged, behind
            // what the conversion until now still held.
            if (m_context) {
                block = Joined(TakeTail(), block);
            }
            return;
        }
        boost::intrusive_ptr<IDataAudio> tail;
        if (!m_context || input != m_input || output != m_output) {
            if (m_context) {
                // This has to come before Configure, which destroys the old context and overwrites
                // the description the tail is labelled with.
                tail = TakeTail();
            }
            if (!Configure(input, output)) {
                block = Joined(tail, block);
                return;
            }
        }
        const AVFrame& frame = *block->GetAVFrame();
        // What is still buffered from earlier blocks comes out first.
        const std::int64_t delay = swr_get_delay(m_context.get(), 1000000);
        const int capacity = swr_get_out_samples(m_context.get(), frame.nb_samples);
        if (capacity < 0) {
            return;
        }
        // The capacity is an upper bound that counts held samples too. At least one sample is
        // allocated even if it is 0.
        auto converted = Media::DataAudioFF::CreateBySampleCount(output, std::max(capacity, 1));
        AVFrame& target = *converted->GetAVFrame();
        const int count = swr_convert(m_context.get(), target.extended_data, capacity,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (count < 0) {
            LOG(WARNING) << "Resample: conversion failed, block passed unchanged";
            m_context.reset();
            return;
        }
        target.nb_samples = count;
        // Only the samples really written count: 1024 of them at 48000 Hz last 21333 microseconds.
        converted->SetDuration(av_rescale(count, 1000000, output.sampleRate));
        const std::int64_t timeStamp = block->GetTimeStamp();
        std::int64_t start = kNoTime;
        // The first sample out is older than the block by the delay: at 500000 with 2000 held, the
        // output starts at 498000. A result that overflows or hits the no-time mark becomes the
        // lowest real time.
        if (timeStamp != kNoTime && (__builtin_sub_overflow(timeStamp, delay, &start) || start == kNoTime)) {
            start = kNoTime + 1;
        }
        converted->SetTimeStamp(start);
        block = Joined(tail, converted);
    }

private:
    Conf::SampleInfo Resolve(const Conf::SampleInfo& input) const
    {
        Conf::SampleInfo output = input;
        if (m_target.sampleFormat != Conf::SampleFormats::None) {
            output.sampleFormat = m_target.sampleFormat;
        }
        if (m_target.sampleRate > 0) {
            output.sampleRate = m_target.sampleRate;
        }
        if (m_target.channelLayout != 0) {
            output.channelLayout = m_target.channelLayout;
        }
        return output;
    }

    bool Configure(const Conf::SampleInfo& input, const Conf::SampleInfo& output)
    {
        // Dropping the context first means a failure leaves none behind, so the next block tries
        // again.
        m_context.reset();
        AVChannelLayout inLayout{};
        AVChannelLayout outLayout{};
        SwrContext* context = nullptr;
        const bool made =
            av_channel_layout_from_mask(&inLayout, input.channelLayout) == 0 &&
            av_channel_layout_from_mask(&outLayout, output.channelLayout) == 0 &&
            swr_alloc_set_opts2(&context, &outLayout, static_cast<AVSampleFormat>(output.sampleFormat),
                                output.sampleRate, &inLayout, static_cast<AVSampleFormat>(input.sampleFormat),
                                input.sampleRate, 0, nullptr) == 0;
        SwrPtr owned(context);
        // Both layouts start zeroed, so they can be released even if the chain above stopped
        // before filling them.
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (!made || swr_init(owned.get()) < 0) {
            LOG(WARNING) << "Resample: cannot convert between these sample descriptions, blocks pass unchanged";
            return false;
        }
        // Stored only once swr_init has succeeded, together with the two descriptions Process
        // compares against.
        m_context = std::move(owned);
        m_input = input;
        m_output = output;
        return true;
    }

    // What the conversion still holds, as a block of its output description (null when it holds
    // nothing); the conversion is gone afterwards.
    boost::intrusive_ptr<IDataAudio> TakeTail()
    {
        // Moving the context out empties m_context and frees the context on each return path.
        // Callers check beforehand that there is one.
        SwrPtr context = std::move(m_context);
        const int capacity = swr_get_out_samples(context.get(), 0);
        if (capacity <= 0) {
            return nullptr;
        }
        auto tail = Media::DataAudioFF::CreateBySampleCount(m_output, capacity);
        // Null input with a count of 0 makes swr_convert flush what it buffers.
        const int count = swr_convert(context.get(), tail->GetAVFrame()->extended_data, capacity, nullptr, 0);
        if (count <= 0) {
            return nullptr;
        }
        tail->GetAVFrame()->nb_samples = count;
        return tail;
    }

    // The tail's samples, then the block's, in one block. A tail in another description than the
    // block's cannot go with it and is dropped.
    static boost::intrusive_ptr<IDataAudio> Joined(const boost::intrusive_ptr<IDataAudio>& tail,
                                                    const boost::intrusive_ptr<IDataAudio>& block)
    {
        if (!tail) {
            return block;
        }
        const Conf::SampleInfo info = block->GetSampleInfo();
        const AVFrame& head = *tail->GetAVFrame();
        const AVFrame& body = *block->GetAVFrame();
        // The count test subtracts because adding the two counts could itself overflow an int.
        if (tail->GetSampleInfo() != info || head.nb_samples > std::numeric_limits<int>::max() - body.nb_samples) {
            LOG(WARNING) << "Resample: the samples held at a change of description are dropped";
            return block;
        }
        auto joined = Media::DataAudioFF::CreateBySampleCount(info, head.nb_samples + body.nb_samples);
        AVFrame& target = *joined->GetAVFrame();
        const int channels = target.ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(target.format);
        // Offsets and counts are per channel, so the same calls serve planar and interleaved
        // formats.
        av_samples_copy(target.extended_data, head.extended_data, 0, 0, head.nb_samples, channels, format);
        av_samples_copy(target.extended_data, body.extended_data, head.nb_samples, 0, body.nb_samples, channels,
                        format);
        const std::int64_t timeStamp = block->GetTimeStamp();
        const std::int64_t held = av_rescale(head.nb_samples, 1000000, info.sampleRate);
        // The joined block starts earlier by the tail's length: 480 samples at 48000 Hz are 10000
        // microseconds, so 1000000 becomes 990000. A missing time, or one too low to subtract
        // from, stays as it is.
        joined->SetTimeStamp(timeStamp == kNoTime || timeStamp < kNoTime + 1 + held ? timeStamp : timeStamp - held);
        return joined;
    }

    Conf::SampleInfo m_target;
    SwrPtr m_context;
    // This and m_output describe what m_context was built for; they mean nothing while it is
    // empty.
    Conf::SampleInfo m_input;
    Conf::SampleInfo m_output;
};

} // namespace

boost::intrusive_ptr<IResample> CreateResample()
{
    return new Resample();
}

} // namespace Korvel::Proc::StandIns
