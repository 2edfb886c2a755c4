/*
 * Turns audio packets into timed host blocks through FFmpeg's send and receive calls. Decode shows
 * a packet to the synchronizer, sends it, receives until the decoder wants more input, and returns
 * at most one block from the m_output queue; the rest wait for later calls. A null packet marks
 * the end of input, starts the drain once and then goes on emptying the queue. The packet serial
 * travels through FFmpeg in the opaque field, so a frame that comes out late is still matched to
 * its packet. After an open, Reset or Flush, decoding waits for a packet with a time stamp.
 */
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

#include <Proc/CodecParsers/AACCodecParser.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/AudioFormats.h>
#include <Korvel/FF/FindDecoder.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/Quodrin/DecoderFFAudio";

} // namespace

// The synchronizer keeps a callback bound to this object. Until an open fills m_sampleInfo and
// m_sampleRate, InsertSilence returns without adding anything.
DecoderFFMPEGAudio::DecoderFFMPEGAudio(const boost::intrusive_ptr<const IEffectFactory>& effectFactory)
    : DecoderInternal<IStreamAudio>(effectFactory),
      m_sampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::None, -1, 0)),
      m_resampler(boost::dynamic_pointer_cast<IResample>(
          effectFactory->CreateAudioEffect(IResample::CLASS_ID, ImplNames::DEFAULT, nullptr))),
      m_synchronizer([this](std::int64_t duration) { InsertSilence(duration); }, AudioSynchronizer::Ties::ToFrames),
      m_sendPacket(av_packet_alloc())
{
    if (!m_sendPacket) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "DecoderFFMPEGAudio"),
                             "Unable to allocate memory for AVPacket struct", sizeof(AVPacket));
    }
    // The cast gives null both when the factory makes no effect and when the effect is not an
    // IResample.
    if (!m_resampler) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "DecoderFFMPEGAudio"),
                                         "Can't create resample object.");
    }
}

DecoderFFMPEGAudio::~DecoderFFMPEGAudio()
{
    // The decoder goes before the blocks and effects it fed.
    m_context.Reset();
}

bool DecoderFFMPEGAudio::OpenInternal()
{
    m_waitForTimestamp = true;
    // The extradata may be removed below, so that happens on a clone; m_formatCodec, which also
    // goes to the resampler, keeps its own.
    const boost::intrusive_ptr<Conf::IFormatCodecAudio> copy = m_formatCodec->Clone();
    const boost::intrusive_ptr<IBlob> extradata = copy->GetExtradata();
    if (copy->GetCodecID() == Conf::IFormatCodecAudio::CODEC_ID_AAC && extradata &&
        IsADTS(extradata->GetData(), extradata->GetSize())) {
        const ADTSHeader header = DataToADTSHeader(extradata->GetData(), extradata->GetSize());
        const std::int32_t rate = m_formatCodec->GetSampleInfo().sampleRate;
        // Only the FDK implementation insists on equal rates: a format of 24000 with an ADTS
        // header of 48000 raises here, while the other implementations go on.
        if (m_implName == ImplNames::FFMPEG_FDK && static_cast<std::int64_t>(rate) != header.sampleRate) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "OpenInternal"),
                                             "Not equally sample rate: " + std::to_string(rate) + " " +
                                                 std::to_string(header.sampleRate));
        }
        // FFmpeg reads ADTS headers from the packets; as extradata it would take them for an
        // AudioSpecificConfig.
        copy->SetExtradata(nullptr);
    }

    const SafeCodecParameters parameters;
    FF::FormatCodecToCodecParameters(copy, parameters.Get());
    SafeCodecContext context(parameters.Get());
    m_context.Reset(context.Detach());
    m_drained = false;

    AVCodecContext* codecContext = m_context.Get();
    codecContext->codec = FindDecoder(codecContext->codec_id, m_implName);
    if (codecContext->codec == nullptr) {
        return false;
    }
    codecContext->workaround_bugs = 1;
    codecContext->lowres = 0;
    codecContext->idct_algo = 0;
    // Frames carry the serial of their packet, and times in microseconds that FFmpeg moves past
    // the samples it skips.
    codecContext->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    codecContext->pkt_timebase = AVRational{1, 1000000};

    // A re-open must not inherit entries of the last one: avcodec_open2 leaves the options it did
    // not recognise in the dictionary.
    av_dict_free(m_options.Address());
    av_dict_set(m_options.Address(), "threads", m_threads.c_str(), 0);
    av_dict_set(m_options.Address(), "refcounted_frames", "1", 0);
    if (avcodec_open2(codecContext, codecContext->codec, m_options.Address()) < 0) {
        return false;
    }

    m_synchronizer.Reset(kNoTime);
    m_undescribedRun = 0;
    m_sampleRate = codecContext->sample_rate;
    m_resampler->SetFormatCodec(m_formatCodec);
    // Describes the silence blocks only; ConvertFrame builds its own description from each decoded
    // frame.
    m_sampleInfo = Conf::SampleInfo::Init(FF::SampleFormatKorvelFromFFMPEG(codecContext->sample_fmt), m_sampleRate,
                                          FF::KorvelFromAVChannelLayout(codecContext->ch_layout));
    // An opened decoder is still refused while its channels, sample format or rate are unknown.
    return codecContext->ch_layout.nb_channels > 0 && codecContext->sample_fmt != AV_SAMPLE_FMT_NONE &&
           m_sampleRate > 0;
}

DecoderFFMPEGAudio::ItemPtr DecoderFFMPEGAudio::Decode(const boost::intrusive_ptr<IDataPacket>& packet)
{
    if (!packet) {
        // The end of input: ask the decoder once for the frames it still holds.
        if (!m_drained && avcodec_is_open(m_context.Get()) != 0) {
            // Set before the drain, so further null packets only pop the queue. If the drain
            // leaves three blocks, this call returns the first, the next two calls the others, and
            // the one after that null.
            m_drained = true;
            const int result = m_codecCalls.sendPacket(m_context.Get(), nullptr);
            // AVERROR_EOF means the decoder was already draining, and it may still hold frames.
            if (result >= 0 || result == AVERROR_EOF) {
                ReceiveFrames(true);
            }
        }
        return PopOutput();
    }

    // A packet without data would tell FFmpeg that the input ended.
    const AVPacket* avPacket = packet->GetAVPacket();
    if (avPacket == nullptr || ((avPacket->data == nullptr || avPacket->size <= 0) && avPacket->side_data_elems == 0)) {
        return nullptr;
    }
    // The first samples need a time to be placed at, so packets without one are discarded here;
    // once a stamped packet has come, later ones may lack a stamp.
    if (m_waitForTimestamp) {
        if (packet->GetTimeStamp() == kNoTime) {
            return nullptr;
        }
        m_waitForTimestamp = false;
    }
    // Must come before Send, which reads the packet's serial from the synchronizer.
    if (m_synchronizer.ProcessPacket(packet) == AudioSynchronizer::Drop) {
        return nullptr;
    }
    if (m_drained) {
        // Input again after the end: the drained decoder must start afresh.
        m_context.FlushBuffers();
        m_drained = false;
    }
    const int result = Send(*packet, *avPacket);
    // Each send is followed by receiving until EAGAIN, and a drained decoder is flushed above, so
    // either code means that this order was broken.
    if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "Decode"), "Invalid decoder logic.");
    }
    // Any other send error costs this packet only; blocks already queued stay for a later call.
    if (result < 0) {
        return nullptr;
    }
    ReceiveFrames(false);
    return PopOutput();
}

void DecoderFFMPEGAudio::ReceiveFrames(bool draining)
{
    // Counts down over one call: from 5, four failures in a row leave 1 and the fifth raises. A
    // converted frame restores it.
    int budget = kErrorBudget;
    const auto fail = [&budget, draining] {
        // Frame threads hand out the errors of all frames they held back at the end; each costs
        // its own frame only, and FFmpeg itself ends a drain that keeps failing.
        if (!draining && --budget <= 0) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "Decode"),
                                             "Failed to decode data.");
        }
    };
    for (;;) {
        SafeFrame frame;
        const int result = m_codecCalls.receiveFrame(m_context.Get(), frame.Get());
        // The normal way out: EAGAIN asks for more input, EOF ends a drain.
        if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) {
            return;
        }
        if (result == AVERROR(ENOMEM) || result == AVERROR(EINVAL)) {
            // Not the data's fault: the next frame would fail the same way.
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "Decode"),
                                             "Failed to decode data.");
        }
        if (result < 0) {
            // Decoders report damaged data with many codes, a bare -1 among them.
            fail();
            continue;
        }
        const AVFrame& decoded = *frame.Get();
        // Must come before ConvertFrame, which ends in PushOutput asking the synchronizer for the
        // block's time.
        m_synchronizer.BeginFrame(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(decoded.opaque)),
                                  decoded.pts);
        if (ConvertFrame(frame)) {
            budget = kErrorBudget;
            m_undescribedRun = 0;
        } else {
            // Such frames may come one per call, so their run counts over calls.
            if (++m_undescribedRun >= kErrorBudget) {
                // Cleared before raising, so a caller that carries on starts a new run. This check
                // also holds while draining, where fail() does not raise.
                m_undescribedRun = 0;
                RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "Decode"),
                                                 "Failed to decode data.");
            }
            fail();
        }
    }
}

int DecoderFFMPEGAudio::Send(const IDataPacket& packet, const AVPacket& payload)
{
    AVPacket* sending = m_sendPacket.Get();
    if (av_packet_ref(sending, &payload) < 0) {
        return AVERROR(ENOMEM);
    }
    // m_sendPacket serves every send, and av_packet_ref overwrites its target without freeing it,
    // so the reference has to be dropped on each way out.
    const PacketRefGuard guard(sending);
    // A packet of side data alone: the reference points at an empty buffer, which FFmpeg refuses
    // as data of no size.
    if (payload.data == nullptr) {
        sending->data = nullptr;
    }
    // Our own reference: the host's packet stays as it is.
    sending->opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_synchronizer.GetPacketSerial()));
    sending->pts = packet.GetTimeStamp();
    sending->dts = AV_NOPTS_VALUE;
    // FFmpeg takes 0 as an unknown duration, so a negative one becomes that.
    sending->duration = std::max<std::int64_t>(packet.GetDuration(), 0);
    sending->time_base = AVRational{1, 1000000};
    return m_codecCalls.sendPacket(m_context.Get(), sending);
}

void DecoderFFMPEGAudio::FixChannelLayout(AVFrame& frame)
{
    // Only a native order passes unchanged. A frame with 2 channels in unspecified order gets the
    // default layout for 2, and a count of 0 is treated as 1; the samples themselves are not
    // reordered.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && frame.ch_layout.nb_channels > 0) {
        return;
    }
    const AVChannelLayout layout = FF::DefaultAVChannelLayout(std::max(frame.ch_layout.nb_channels, 1));
    // A custom order owns its channel map.
    av_channel_layout_uninit(&frame.ch_layout);
    frame.ch_layout = layout;
}

bool DecoderFFMPEGAudio::ConvertFrame(const SafeFrame& decoded)
{
    AVFrame& frame = *decoded.Get();
    const auto format = static_cast<AVSampleFormat>(frame.format);
    FixChannelLayout(frame);
    const Conf::SampleInfo info =
        Conf::SampleInfo::Init(FF::SampleFormatKorvelFromFFMPEG(format), frame.sample_rate,
                               FF::KorvelFromAVChannelLayout(frame.ch_layout));
    const int channels = frame.ch_layout.nb_channels;
    // The channel counts can differ when the host's layout cannot express FFmpeg's; copying by
    // either count would then be wrong for the other side.
    if (info.sampleFormat == Conf::SampleFormats::None || info.sampleRate <= 0 || frame.nb_samples <= 0 ||
        info.GetChannelCount() != channels || frame.extended_data == nullptr) {
        return false;
    }
    const int bytes = av_get_bytes_per_sample(format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int planes = planar ? channels : 1;
    // Bytes in one plane, computed in 64 bits. For 1024 stereo samples, interleaved 16-bit gives 2
    // * 1024 * 2 = 4096 in a single plane, planar float 4 * 1024 = 4096 in each of two.
    const std::int64_t planeSize = static_cast<std::int64_t>(bytes) * frame.nb_samples * (planar ? 1 : channels);
    // For audio FFmpeg fills linesize[0] alone, and it holds for every plane.
    if (planeSize > frame.linesize[0]) {
        return false;
    }

    ItemPtr block = Media::DataAudioFF::CreateBySampleCount(info, frame.nb_samples);
    const AVFrame* target = block->GetAVFrame();
    // The new block is checked as strictly as the source, since the copy below relies on equal
    // format and channels and on enough room.
    if (target == nullptr || target->format != frame.format || target->ch_layout.nb_channels != channels ||
        target->nb_samples < frame.nb_samples || planeSize > target->linesize[0] || target->extended_data == nullptr) {
        return false;
    }
    // extended_data rather than data, which has room for only 8 planes; planar audio with more
    // channels would run past it.
    for (int plane = 0; plane < planes; ++plane) {
        if (frame.extended_data[plane] == nullptr || target->extended_data[plane] == nullptr) {
            return false;
        }
        std::memcpy(target->extended_data[plane], frame.extended_data[plane], static_cast<std::size_t>(planeSize));
    }
    PushOutput(std::move(block));
    return true;
}

void DecoderFFMPEGAudio::PushOutput(ItemPtr block)
{
    // The resampler may take the block and leave null, in which case nothing is queued and no time
    // is asked for. The stamp comes after resampling, so the synchronizer sees the block as it
    // will be delivered.
    m_resampler->Process(block);
    if (!block) {
        return;
    }
    block->SetTimeStamp(m_synchronizer.GetTimeStamp(block));
    m_output.push_back(std::move(block));
}

DecoderFFMPEGAudio::ItemPtr DecoderFFMPEGAudio::PopOutput()
{
    if (m_output.empty()) {
        return nullptr;
    }
    ItemPtr block = std::move(m_output.front());
    m_output.pop_front();
    return block;
}

void DecoderFFMPEGAudio::InsertSilence(std::int64_t duration)
{
    if (duration <= 0 || m_sampleRate <= 0 || m_sampleInfo.sampleFormat == Conf::SampleFormats::None ||
        m_sampleInfo.channelLayout == 0) {
        return;
    }
    // A gap of 10 s at 48000 Hz is cut to 4 s, or 192000 samples, and leaves as blocks of 65536,
    // 65536 and 60928. At 384000 Hz the same 4 s would be 1536000 samples, so the second bound
    // cuts them to 1048576.
    std::int64_t remaining = std::min(av_rescale(std::min(duration, kMaxSilencePerGap), m_sampleRate, 1000000),
                                      kMaxSilenceSamplesPerGap);
    while (remaining > 0) {
        const auto count = static_cast<int>(std::min<std::int64_t>(remaining, kMaxSilenceBlockSamples));
        ItemPtr block = Media::DataAudioFF::CreateBySampleCount(m_sampleInfo, count);
        block->FillSilence();
        // Silence takes the same path as decoded audio, so it is resampled, stamped and queued in
        // order with it.
        PushOutput(std::move(block));
        remaining -= count;
    }
}

void DecoderFFMPEGAudio::Reset(std::int64_t position)
{
    m_position = position;
    // Reset may come before the first open, when there is no decoder to flush.
    if (m_context) {
        m_context.FlushBuffers();
    }
    m_drained = false;
    m_waitForTimestamp = true;
    m_resampler->ResetEffect();
    m_synchronizer.Reset(position);
    m_undescribedRun = 0;
    // Blocks decoded before the jump belong to the old position and must not be delivered after
    // it.
    m_output.clear();
}

// Unlike Reset, this keeps the queued blocks, the synchronizer's state and the run of undescribed
// frames, so audio already decoded still comes out with its times.
void DecoderFFMPEGAudio::Flush()
{
    if (m_context) {
        m_context.FlushBuffers();
    }
    m_drained = false;
    m_waitForTimestamp = true;
    m_resampler->ResetEffect();
}

void DecoderFFMPEGAudio::UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecAudio>& format)
{
    // Only the resampler learns of the new format; the open decoder and m_formatCodec are left as
    // they are.
    m_resampler->SetFormatCodec(format);
}

} // namespace Korvel::Proc::Codec
