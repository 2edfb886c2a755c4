/*
 * Turns the raw frames of an engine's DecodeInternal into timed output. Decode holds each frame
 * until a later one gives it a duration, so output runs a frame behind input. Frames past the
 * position test go through the helper, then the deinterlacer and uploader, which both work only
 * while an uploader exists. The held frame, the primer and the deinterlacer's last input live on
 * between calls, so a seek needs Reset, and the end is drained with null packets until null comes
 * back.
 */
#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>

#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/FF/Arithmetic.h>
#include <Korvel/Proc/ImplNames.h>

#include <limits>
#include <typeinfo>

namespace Korvel::Proc::Codec {

DecoderInternalVideo::DecoderInternalVideo(const boost::intrusive_ptr<const IEffectFactory>& effectFactory)
    : DecoderInternal<IStreamVideoDecoder>(effectFactory)
{
}

DecoderInternalVideo::~DecoderInternalVideo()
{
    m_heldFrame.reset();
    m_deinterlaceInput.reset();
    m_helper.reset();
    m_frameUploader.reset();
    m_deinterlacer.reset();
}

bool DecoderInternalVideo::Open(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format,
                                const std::vector<std::string>& implNames)
{
    if (!DecoderInternal<IStreamVideoDecoder>::Open(format, implNames)) {
        return false;
    }
    // The helper depends on m_formatCodec, which the base Open has stored by now; OpenInternal has
    // already run without this new helper.
    m_helper = CreateDecoderHelper(m_formatCodec);
    return true;
}

void DecoderInternalVideo::ApplySettings(const Settings& settings)
{
    // The cast comes first, so settings of a wrong type throw before any frame is dropped.
    const auto& videoSettings = dynamic_cast<const SettingsVideoDecoder&>(settings);
    Flush();
    const PixFmt pixelFormat = m_formatCodec ? m_formatCodec->GetPixelFormat() : PixFmt::None;
    // An unknown pixel format counts as 0 bits, which passes only a minimum of 0. An 8-bit input
    // with a minimum of 10 gets no uploader.
    const int bits = pixelFormat == PixFmt::None ? 0 : FF::GetPixelChannelMaximalBits(pixelFormat);
    // The bit count widened and compared unsigned, as the FFmpeg engine compares it.
    const bool deepEnough = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits)) >=
                            videoSettings.GetMinColorDepth();
    EnableFrameUploader(deepEnough && videoSettings.IsGPUFrameAllowed());
    (void)OpenInternal();
}

void DecoderInternalVideo::ForgetFrames()
{
    m_deinterlaceInput.reset();
    m_heldFrame.reset();
    m_primer.reset();
    if (m_deinterlacer) {
        m_deinterlacer->ResetEffect();
    }
}

void DecoderInternalVideo::Reset(std::int64_t position)
{
    ForgetFrames();
    if (m_helper) {
        m_helper->OnReset(position);
    }
    m_position = position;
}

void DecoderInternalVideo::Flush()
{
    ForgetFrames();
}

boost::intrusive_ptr<IDataVideo> DecoderInternalVideo::Decode(const boost::intrusive_ptr<IDataPacket>& packet)
{
    boost::intrusive_ptr<IDataPacket> input = packet;
    if (input && m_helper) {
        input = m_helper->FilterPacket(input);
        // A packet the helper swallowed must end the call here: passed on as null, it would tell
        // DecodeInternal that the input has ended.
        if (!input) {
            return nullptr;
        }
    }
    for (;;) {
        boost::intrusive_ptr<IDataVideo> frame = DecodeInternal(input);
        if (!frame) {
            if (input) {
                return nullptr;
            }
            break;
        }
        if (!m_heldFrame) {
            m_heldFrame = std::move(frame);
        } else {
            const std::int64_t next = frame->GetTimeStamp();
            const std::int64_t distance = SaturatingSub(next, m_heldFrame->GetTimeStamp());
            // Times must rise. With a frame at 0 held, one at 40000 gives it the duration 40000;
            // another at 0 gives distance 0 and is discarded, while the held one stays.
            if (distance > 0) {
                m_heldFrame->SetDuration(distance);
                boost::intrusive_ptr<IDataVideo> ready = std::move(m_heldFrame);
                m_heldFrame = std::move(frame);
                // A seek shows nothing from before its target, interlaced or not.
                if (m_position < next) {
                    // The end of the frame decides, not its start: with position 100000, a frame
                    // from 80000 to 120000 is kept and one from 40000 to 80000 is dropped.
                    PostProcessKeptFrame(ready);
                    // At the end of input a frame the deinterlacer keeps must not end the
                    // stream while the decoder still has frames: ask it again.
                    if (ready || input) {
                        return ready;
                    }
                } else if (m_frameUploader) {
                    // Each dropped frame replaces the one before, so the primer is the direct
                    // predecessor of the first kept frame.
                    m_primer = std::move(ready);
                }
            }
        }
        // A real packet yields at most one decoded frame; only a null packet keeps looping, until
        // a frame can go out or the decoder is empty.
        if (input) {
            return nullptr;
        }
    }
    if (!m_heldFrame) {
        return nullptr;
    }
    boost::intrusive_ptr<IDataVideo> last = std::move(m_heldFrame);
    m_heldFrame.reset();
    // No later frame will come to set the duration by distance.
    GiveLastFrameDuration(*last);
    PostProcessKeptFrame(last);
    return last;
}

void DecoderInternalVideo::PostProcessKeptFrame(boost::intrusive_ptr<IDataVideo>& frame)
{
    // Taken out of the field even if it is not used below, so a primer serves one kept frame at
    // most.
    boost::intrusive_ptr<IDataVideo> primer = std::move(m_primer);
    m_primer.reset();
    // Only a deinterlacer that the kept frame reaches is primed: the kept frame or the primer is
    // interlaced (an interlaced primer starts deinterlacing).
    if (primer && frame->GetInterlaceMode() == 0 && primer->GetInterlaceMode() == 0) {
        primer.reset();
    }
    PostProcess(frame, primer);
}

void DecoderInternalVideo::GiveLastFrameDuration(IDataVideo& frame) const
{
    if (!m_formatCodec) {
        return;
    }
    const boost::rational<std::int64_t> rate = m_formatCodec->GetFrameRate();
    if (rate.numerator() <= 0) {
        return;
    }
    // A rate of 25/1 gives 1000000 * 1 / 25 = 40000 microseconds. The smallest 64-bit value counts
    // as no result and leaves the duration alone.
    const std::int64_t period = FF::AvRescale(1000000, rate.denominator(), rate.numerator());
    if (period != std::numeric_limits<std::int64_t>::min()) {
        frame.SetDuration(period);
    }
}

void DecoderInternalVideo::PostProcessFrame(boost::intrusive_ptr<IDataVideo>& frame)
{
    PostProcess(frame, nullptr);
}

void DecoderInternalVideo::PostProcess(boost::intrusive_ptr<IDataVideo>& frame,
                                       const boost::intrusive_ptr<IDataVideo>& primer)
{
    if (m_helper) {
        m_helper->AdjustFrame(frame);
    }
    if (!m_frameUploader) {
        return;
    }
    // Once a frame has gone to the deinterlacer, m_deinterlaceInput stays set and progressive
    // frames follow the same way until ForgetFrames clears it.
    if (primer || frame->GetInterlaceMode() != 0 || m_deinterlaceInput) {
        if (!m_deinterlacer && m_effectFactory) {
            m_deinterlacer = m_effectFactory->CreateVideoEffect(SettingsDeinterlace::CLASS_ID, ImplNames::DEFAULT,
                                                                nullptr);
        }
        if (m_deinterlacer) {
            if (primer) {
                m_deinterlaceInput = primer;
                // An answer to the primer's own input is from before the position as well.
                boost::intrusive_ptr<IDataVideo> answer = primer;
                m_deinterlacer->Process(answer);
            }
            // The deinterlacer answers one input late, so the input before this one is kept aside
            // for its times.
            boost::intrusive_ptr<IDataVideo> previous = std::move(m_deinterlaceInput);
            m_deinterlaceInput = frame;
            m_deinterlacer->Process(frame);
            if (!frame) {
                return;
            }
            // This answer is the picture of the primer, which lies before the position. The kept
            // frame's own picture comes with the next input.
            if (primer && previous == primer) {
                frame.reset();
                return;
            }
            // The output belongs to the input before this one; an answer to the very first
            // input keeps its own times.
            if (previous) {
                // For inputs at 0 and 40000, the answer to the second goes out with time 0 and the
                // first one's duration.
                frame->SetTimeStamp(previous->GetTimeStamp());
                frame->SetDuration(previous->GetDuration());
            }
        }
    }
    m_frameUploader->Process(frame);
}

void DecoderInternalVideo::EnableFrameUploader(bool on)
{
    if (!on) {
        m_frameUploader.reset();
        return;
    }
    if (m_frameUploader || !m_effectFactory) {
        return;
    }
    const boost::intrusive_ptr<IOneInputEffectVideo> effect =
        m_effectFactory->CreateVideoEffect(SettingsFrameUploader::CLASS_ID, ImplNames::DEFAULT, nullptr);
    // An effect of another type casts to null, and frames then pass as if the uploader were off.
    m_frameUploader = boost::dynamic_pointer_cast<IFrameUploaderVideo>(effect);
}

} // namespace Korvel::Proc::Codec
