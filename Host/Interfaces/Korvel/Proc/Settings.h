#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/ColorSpace.h>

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
    // A copy of the object as T; SettingsException when it is another class. Defined in the
    // plug-in's settings header.
    template <class T>
    std::unique_ptr<T> CloneTo() const;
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
