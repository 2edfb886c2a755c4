#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Korvel::Proc {

// Base of the host's settings objects.
class KORVEL_API Settings {
public:
    virtual ~Settings() = default;
    virtual std::string GetClassID() const = 0;
    virtual std::unique_ptr<Settings> Clone() const = 0;

    // A copy as the settings class T; SettingsException when the object is of another class.
    template <class T>
    std::unique_ptr<T> CloneTo() const
    {
        std::unique_ptr<Settings> copy = Clone();
        if (auto* typed = dynamic_cast<T*>(copy.get())) {
            copy.release();
            return std::unique_ptr<T>(typed);
        }
        copy.reset();
        RaiseException<SettingsException>(KORVEL_SOURCE_LOCATION_AS("Proc/Settings/Settings", "CloneTo"),
                                          "Invalid settings CLASS_ID = " + GetClassID());
    }
};

// What a video decoder may hand out: frames left on the graphics card, the least colour depth
// for that, and a colour space that replaces the stream's.
class KORVEL_API SettingsVideoDecoder : public Settings {
public:
    static const std::string CLASS_ID;

    std::string GetClassID() const override;
    std::unique_ptr<Settings> Clone() const override;

    bool IsGPUFrameAllowed() const;
    void SetGPUFrameAllowed(bool allowed);
    std::uint64_t GetMinColorDepth() const;
    void SetMinColorDepth(std::uint64_t bits);
    // All three members 2 (unspecified): no override.
    Conf::ColorSpace GetColorSpaceOverride() const;
    void SetColorSpaceOverride(const Conf::ColorSpace& colorSpace);

private:
    bool m_gpuFrameAllowed = false;
    std::uint64_t m_minColorDepth = 0;
    Conf::ColorSpace m_colorSpaceOverride;
};

// Settings of the deinterlacing effect; its class identifier names the effect to the factory.
class KORVEL_API SettingsDeinterlace {
public:
    static const std::string CLASS_ID;
};

// Settings of the effect that moves frames to where the pipeline needs them.
class KORVEL_API SettingsFrameUploader {
public:
    static const std::string CLASS_ID;
};

} // namespace Korvel::Proc
