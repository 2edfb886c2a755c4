#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/HardwareDeviceStandIn.h>
#include <Korvel/FF/SafeBuffer.h>
#include <Korvel/FF/SimulatedDeviceStandIn.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace Korvel::FF {
namespace {

constexpr const char* kSourceFile = "FF/SafeBuffer";

struct Simulation {
    std::mutex mutex;
    std::map<AVHWDeviceType, HWFramesConstraints> configured;
    // A history: records stay after their device is freed, until ResetSimulatedDevices.
    std::vector<StandIns::SimulatedDeviceRecord> created;
    // Live devices by the address of their data, which they share with their stand-in device.
    std::map<const std::uint8_t*, StandIns::SimulatedDeviceRecord> live;
};

Simulation& GetSimulation()
{
    // Never destroyed: a device may be released after static destruction has begun.
    static auto* simulation = new Simulation;
    return *simulation;
}

bool IsCompiledIn(AVHWDeviceType type)
{
    for (AVHWDeviceType known = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); known != AV_HWDEVICE_TYPE_NONE;
         known = av_hwdevice_iterate_types(known)) {
        if (known == type) {
            return true;
        }
    }
    return false;
}

// FFmpeg has no name for AV_HWDEVICE_TYPE_NONE or unknown values; type 0 is shown as "#0".
std::string TypeName(AVHWDeviceType type)
{
    const char* name = av_hwdevice_get_type_name(type);
    return name != nullptr ? name : fmt::format("#{}", static_cast<int>(type));
}

// The simulated device outlives its last reference only as long as the stand-in device under it.
void FreeSimulatedDevice(void* opaque, std::uint8_t* data)
{
    {
        Simulation& simulation = GetSimulation();
        std::lock_guard lock(simulation.mutex);
        // The record goes before the memory does, so a new device at the same address cannot lose
        // its own. The lock ends with this block because the unref below may run
        // FreeStandInDevice, which takes the registry's mutex; the two are not held together.
        simulation.live.erase(data);
    }
    auto* standIn = static_cast<AVBufferRef*>(opaque);
    av_buffer_unref(&standIn);
}

// Returns null if the type is not configured and raises if memory runs out. The caller owns the
// returned reference.
AVBufferRef* CreateSimulatedDevice(AVHWDeviceType type, const std::string& device)
{
    HWFramesConstraints constraints;
    Simulation& simulation = GetSimulation();
    {
        std::lock_guard lock(simulation.mutex);
        const auto found = simulation.configured.find(type);
        if (found == simulation.configured.end()) {
            return nullptr;
        }
        // Copied under the lock, so that the device can be created without holding it.
        constraints = found->second;
    }
    AVBufferRef* standIn = StandIns::CreateStandInDevice(constraints);
    // Same data as the stand-in device, so that SafeBuffer reads its constraints.
    AVBufferRef* simulated = av_buffer_create(standIn->data, static_cast<std::size_t>(standIn->size),
                                              FreeSimulatedDevice, standIn, 0);
    if (simulated == nullptr) {
        // The simulated buffer would have owned this reference and released it in
        // FreeSimulatedDevice; since it was not created, the reference is dropped here.
        av_buffer_unref(&standIn);
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate simulated device",
                             sizeof(AVBufferRef));
    }
    // Recorded only once both buffers exist, so a failed attempt leaves no trace in the history or
    // the live table.
    std::lock_guard lock(simulation.mutex);
    const StandIns::SimulatedDeviceRecord record{type, device};
    simulation.created.push_back(record);
    simulation.live[simulated->data] = record;
    return simulated;
}

} // namespace

SafeBuffer::SafeBuffer(AVHWDeviceType type, const std::string& device, AVDictionary* options, int flags)
{
    // A compiled-in type does not reach the simulation, even if SetSimulatedDevice configured it.
    if (IsCompiledIn(type)) {
        // A null name asks FFmpeg for its default device, which an empty string would not.
        const int error =
            av_hwdevice_ctx_create(&m_buffer, type, device.empty() ? nullptr : device.c_str(), options, flags);
        if (error < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(error, text, sizeof(text));
            RaiseException<Proc::DecoderUnavailableException>(
                KORVEL_SOURCE_LOCATION(kSourceFile),
                fmt::format("Can't create {} hardware device '{}': {}", TypeName(type), device, text));
        }
        return;
    }
    // The options and flags have no effect on a simulated device.
    m_buffer = CreateSimulatedDevice(type, device);
    if (m_buffer == nullptr) {
        RaiseException<Proc::DecoderUnavailableException>(
            KORVEL_SOURCE_LOCATION(kSourceFile),
            fmt::format("Can't create {} hardware device '{}': no such device on this machine", TypeName(type),
                        device));
    }
}

// The cast is valid only if the buffer holds a frames context; the data of a device buffer would
// be misread.
AVHWFramesContext* SafeBuffer::GetFramesContext() const
{
    return m_buffer != nullptr ? reinterpret_cast<AVHWFramesContext*>(m_buffer->data) : nullptr;
}

namespace StandIns {

// Replaces earlier constraints for the type. Devices already created keep the copy they were made
// with.
void SetSimulatedDevice(AVHWDeviceType type, const HWFramesConstraints& constraints)
{
    Simulation& simulation = GetSimulation();
    std::lock_guard lock(simulation.mutex);
    simulation.configured[type] = constraints;
}

// The live table is left alone, because existing devices still have references and remove their
// records themselves when freed.
void ResetSimulatedDevices()
{
    Simulation& simulation = GetSimulation();
    std::lock_guard lock(simulation.mutex);
    simulation.configured.clear();
    simulation.created.clear();
}

std::vector<SimulatedDeviceRecord> SimulatedDevicesCreated()
{
    Simulation& simulation = GetSimulation();
    std::lock_guard lock(simulation.mutex);
    return simulation.created;
}

// Matches by data address, so it finds the device through another reference to the same buffer as
// well.
std::optional<SimulatedDeviceRecord> FindSimulatedDevice(const AVBufferRef* buffer)
{
    if (buffer == nullptr) {
        return std::nullopt;
    }
    Simulation& simulation = GetSimulation();
    std::lock_guard lock(simulation.mutex);
    const auto found = simulation.live.find(buffer->data);
    if (found == simulation.live.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::size_t LiveSimulatedDeviceCount()
{
    Simulation& simulation = GetSimulation();
    std::lock_guard lock(simulation.mutex);
    return simulation.live.size();
}

// Sets just the two formats; the other fields stay zero, with no device attached and no frame pool
// set up. The caller owns the returned reference.
AVBufferRef* CreateStandInFramesContext(AVPixelFormat format, AVPixelFormat swFormat)
{
    AVBufferRef* buffer = av_buffer_allocz(sizeof(AVHWFramesContext));
    if (buffer == nullptr) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate frames context",
                             sizeof(AVHWFramesContext));
    }
    auto* frames = reinterpret_cast<AVHWFramesContext*>(buffer->data);
    frames->format = format;
    frames->sw_format = swFormat;
    return buffer;
}

} // namespace StandIns

} // namespace Korvel::FF
