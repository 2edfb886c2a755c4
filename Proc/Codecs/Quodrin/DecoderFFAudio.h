#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternal.h>
#include <Proc/Wrappers/SafeTypes.h>

#include <Korvel/Conf/SampleInfo.h>
#include <Korvel/Proc/AudioSynchronizer.h>
#include <Korvel/Proc/Effects.h>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace Korvel::Proc::Codec {

// The audio engine: decodes packets with FFmpeg, copies each decoded frame into a host block,
// passes it through the host resampler, stamps it with the synchronizer's time and queues it.
// Holes the synchronizer finds in the input become blocks of silence.
class DecoderFFMPEGAudio : public DecoderInternal<IStreamAudio> {
public:
    // Bounds of the silence one hole may add; the stream's own filler covers the rest.
    static constexpr std::int64_t kMaxSilencePerGap = 4000000; // microseconds
    static constexpr std::int64_t kMaxSilenceSamplesPerGap = 1 << 20;
    static constexpr int kMaxSilenceBlockSamples = 1 << 16;
    // Receive failures in a row that a Decode call with a packet tolerates; the next one raises.
    static constexpr int kErrorBudget = 5;

    explicit DecoderFFMPEGAudio(const boost::intrusive_ptr<const IEffectFactory>& effectFactory);
    ~DecoderFFMPEGAudio() override;

    void UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecAudio>& format) override;
    void Reset(std::int64_t position) override;
    void Flush() override;
    ItemPtr Decode(const boost::intrusive_ptr<IDataPacket>& packet) override;
    bool OpenInternal() override;

protected:
    // FFmpeg's send and receive; tests replace them to reach results FFmpeg gives only rarely.
    struct CodecCalls {
        std::function<int(AVCodecContext*, const AVPacket*)> sendPacket = avcodec_send_packet;
        std::function<int(AVCodecContext*, AVFrame*)> receiveFrame = avcodec_receive_frame;
    };

    AVCodecContext* GetContext() const noexcept { return m_context.Get(); }
    // The gap callback of the synchronizer.
    void InsertSilence(std::int64_t duration);

private:
    // Draining: receives until the decoder has nothing left, skipping frames that fail.
    void ReceiveFrames(bool draining);
    // Sends our own reference to the packet, numbered and stamped in microseconds.
    int Send(const IDataPacket& packet, const AVPacket& payload);
    // False when the frame's shape does not fit a block; nothing is queued then.
    bool ConvertFrame(const SafeFrame& frame);
    void PushOutput(ItemPtr block);
    ItemPtr PopOutput();
    static void FixChannelLayout(AVFrame& frame);

    SafeDecoderContext m_context;
    SafeDictionary m_options;
    bool m_waitForTimestamp = false;
    std::int32_t m_sampleRate = 0;
    Conf::SampleInfo m_sampleInfo;
    boost::intrusive_ptr<IResample> m_resampler;
    AudioSynchronizer m_synchronizer;
    std::deque<ItemPtr> m_output;
    SafePacket m_sendPacket;
    // Decoded frames in a row that no block could describe, over Decode calls; a described frame,
    // the open and Reset clear it, and the run raises when it reaches the error budget.
    int m_undescribedRun = 0;
    // Set once the decoder was told that the input ended; Reset, Flush and the next real packet
    // clear it.
    bool m_drained = false;

protected:
    CodecCalls m_codecCalls;
    // The decoder's "threads" option; tests force a count, since "auto" gives one thread on a
    // one-core machine.
    std::string m_threads = "auto";
};

} // namespace Korvel::Proc::Codec
