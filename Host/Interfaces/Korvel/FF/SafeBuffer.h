#pragma once

#include <Korvel/Api.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <string>
#include <vector>

namespace Korvel::FF {

// What frames a hardware device can hold (av_hwdevice_get_hwframe_constraints).
struct KORVEL_API HWFramesConstraints {
    // Surface formats of the device's frames, in the device's order of preference.
    std::vector<AVPixelFormat> validHwFormats;
    // Software formats the surfaces can be transferred to and from.
    std::vector<AVPixelFormat> validSwFormats;
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
};

// Holds its own reference to a buffer (the caller's stays valid); the reference is dropped at
// destruction.
class KORVEL_API SafeBuffer {
public:
    // Null gives an empty holder. Raises Core::MemoryException when the reference can't be made.
    explicit SafeBuffer(AVBufferRef* buffer);
    // A new hardware device context of that type on the device the text names (empty: the
    // default one). Raises DecoderUnavailableException when the device can't be created.
    SafeBuffer(AVHWDeviceType type, const std::string& device, AVDictionary* options, int flags);
    SafeBuffer(const SafeBuffer&) = delete;
    SafeBuffer& operator=(const SafeBuffer&) = delete;
    ~SafeBuffer();

    AVBufferRef* Get() const noexcept { return m_buffer; }

    // The held buffer is a hardware device context: the constraints of its frames for the
    // given hardware configuration (null: none). Null when the holder is empty or the device
    // gives none.
    std::unique_ptr<HWFramesConstraints> GetFramesConstraints(const void* hwConfig) const;
    // The held buffer is a hardware frames context: its description. Null when empty.
    AVHWFramesContext* GetFramesContext() const;

private:
    AVBufferRef* m_buffer = nullptr;
};

} // namespace Korvel::FF
