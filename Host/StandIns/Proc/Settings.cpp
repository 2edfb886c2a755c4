/*
 * Holds the class identifiers of three settings types and implements the video decoder's settings,
 * whose setters store a value as given for the getters to return. The identifier is available both
 * as a constant and through an object.
 */
#include <Korvel/Proc/Settings.h>

namespace Korvel::Proc {

const std::string SettingsVideoDecoder::CLASS_ID = "Korvel.SettingsVideoDecoder";
const std::string SettingsDeinterlace::CLASS_ID = "Korvel.Deinterlace";
const std::string SettingsFrameUploader::CLASS_ID = "Korvel.FrameUploader";

std::string SettingsVideoDecoder::GetClassID() const
{
    return CLASS_ID;
}

// Copying through the concrete type keeps the derived fields, although the caller only sees the
// base class.
std::unique_ptr<Settings> SettingsVideoDecoder::Clone() const
{
    return std::make_unique<SettingsVideoDecoder>(*this);
}

bool SettingsVideoDecoder::IsGPUFrameAllowed() const
{
    return m_gpuFrameAllowed;
}

void SettingsVideoDecoder::SetGPUFrameAllowed(bool allowed)
{
    m_gpuFrameAllowed = allowed;
}

std::uint64_t SettingsVideoDecoder::GetMinColorDepth() const
{
    return m_minColorDepth;
}

void SettingsVideoDecoder::SetMinColorDepth(std::uint64_t bits)
{
    m_minColorDepth = bits;
}

Conf::ColorSpace SettingsVideoDecoder::GetColorSpaceOverride() const
{
    return m_colorSpaceOverride;
}

void SettingsVideoDecoder::SetColorSpaceOverride(const Conf::ColorSpace& colorSpace)
{
    m_colorSpaceOverride = colorSpace;
}

} // namespace Korvel::Proc
