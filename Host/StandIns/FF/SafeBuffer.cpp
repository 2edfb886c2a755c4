#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/HardwareDeviceStandIn.h>
#include <Korvel/FF/SafeBuffer.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <cstdint>
#include <map>
#include <mutex>

namespace Korvel::FF {
namespace {

constexpr const char* kSourceFile = "FF/SafeBuffer";

// Stand-in devices by the address of their data, which no real buffer shares while they live.
struct StandInDevices {
    std::mutex mutex;
    // References made with av_buffer_ref share the data pointer, so each of them finds the same
    // entry.
    std::map<const std::uint8_t*, HWFramesConstraints> constraints;
};

StandInDevices& Devices()
{
    // Never destroyed: a device may be released after static destruction has begun.
    static auto* devices = new StandInDevices;
    return *devices;
}

// FFmpeg calls this when the last reference goes. The entry is erased before the memory is freed;
// otherwise the allocator could give the address to a new device, whose entry would then be erased
// here.
void FreeStandInDevice(void* /*opaque*/, std::uint8_t* data)
{
    {
        std::lock_guard lock(Devices().mutex);
        Devices().constraints.erase(data);
    }
    av_free(data);
}

std::vector<AVPixelFormat> ToList(const AVPixelFormat* formats)
{
    std::vector<AVPixelFormat> list;
    for (; formats != nullptr && *formats != AV_PIX_FMT_NONE; ++formats) {
        list.push_back(*formats);
    }
    return list;
}

} // namespace

SafeBuffer::SafeBuffer(AVBufferRef* buffer)
{
    if (buffer != nullptr) {
        // Takes a reference of its own; the caller keeps and must release the one passed in.
        m_buffer = av_buffer_ref(buffer);
        if (m_buffer == nullptr) {
            RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference buffer",
                                 sizeof(AVBufferRef));
        }
    }
}

SafeBuffer::~SafeBuffer() { av_buffer_unref(&m_buffer); }

std::unique_ptr<HWFramesConstraints> SafeBuffer::GetFramesConstraints(const void* hwConfig) const
{
    if (m_buffer == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard lock(Devices().mutex);
        const auto found = Devices().constraints.find(m_buffer->data);
        if (found != Devices().constraints.end()) {
            return std::make_unique<HWFramesConstraints>(found->second);
        }
    }
    AVHWFramesConstraints* raw = av_hwdevice_get_hwframe_constraints(m_buffer, hwConfig);
    if (raw == nullptr) {
        return nullptr;
    }
    auto constraints = std::make_unique<HWFramesConstraints>();
    constraints->validHwFormats = ToList(raw->valid_hw_formats);
    constraints->validSwFormats = ToList(raw->valid_sw_formats);
    constraints->minWidth = raw->min_width;
    constraints->minHeight = raw->min_height;
    constraints->maxWidth = raw->max_width;
    constraints->maxHeight = raw->max_height;
    av_hwframe_constraints_free(&raw);
    return constraints;
}

namespace StandIns {

AVBufferRef* CreateStandInDevice(const HWFramesConstraints& constraints)
{
    // Nonzero size so that every device has its own address.
    auto* data = static_cast<std::uint8_t*>(av_mallocz(16));
    if (data == nullptr) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate stand-in device", 16);
    }
    {
        std::lock_guard lock(Devices().mutex);
        // Registered before the buffer exists, so that a reference never points to a device
        // without constraints.
        Devices().constraints[data] = constraints;
    }
    AVBufferRef* buffer = av_buffer_create(data, 16, FreeStandInDevice, nullptr, 0);
    if (buffer == nullptr) {
        // av_buffer_create does not call the free function when it fails, so the entry and the
        // memory are released by hand.
        FreeStandInDevice(nullptr, data);
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate stand-in device",
                             sizeof(AVBufferRef));
    }
    return buffer;
}

bool IsStandInDevice(const AVBufferRef* buffer)
{
    if (buffer == nullptr) {
        return false;
    }
    std::lock_guard lock(Devices().mutex);
    return Devices().constraints.count(buffer->data) != 0;
}

} // namespace StandIns

} // namespace Korvel::FF
