/*
 * Takes the place of a frame uploader: it counts the frames offered to it and leaves them as they
 * are. The candidate formats and the format adjustment are set from outside and read under the
 * same mutex as the count.
 */
#include <Korvel/Proc/VideoEffectsStandIn.h>

namespace Korvel::Proc::StandIns {

boost::intrusive_ptr<FrameUploaderStandIn> FrameUploaderStandIn::Create()
{
    return new RefCounted<FrameUploaderStandIn>();
}

void FrameUploaderStandIn::SetCandidatePixelFormats(std::vector<PixFmt> formats)
{
    const std::lock_guard lock(m_mutex);
    m_candidates = std::move(formats);
}

void FrameUploaderStandIn::SetFormatAdjustment(FormatAdjustment adjustment)
{
    const std::lock_guard lock(m_mutex);
    m_adjustment = std::move(adjustment);
}

int FrameUploaderStandIn::GetProcessedCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_processed;
}

// Keeps the count, the candidate formats and the adjustment.
void FrameUploaderStandIn::ResetEffect() {}

void FrameUploaderStandIn::Process(boost::intrusive_ptr<IDataVideo>& /*data*/)
{
    const std::lock_guard lock(m_mutex);
    // Null data counts too, as the argument is not looked at.
    ++m_processed;
}

std::vector<PixFmt> FrameUploaderStandIn::GetCandidatePixelFormats()
{
    const std::lock_guard lock(m_mutex);
    return m_candidates;
}

void FrameUploaderStandIn::AdjustFormatCodec(boost::intrusive_ptr<Conf::IFormatCodecVideo>& format)
{
    FormatAdjustment adjustment;
    {
        const std::lock_guard lock(m_mutex);
        // Copied so that the callback runs unlocked and may call back into this object. It gets
        // the pointer by reference and can replace the format.
        adjustment = m_adjustment;
    }
    if (adjustment) {
        adjustment(format);
    }
}

} // namespace Korvel::Proc::StandIns
