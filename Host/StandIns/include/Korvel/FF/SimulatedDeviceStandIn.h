#pragma once

#include <Korvel/FF/SafeBuffer.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Our FFmpeg build compiles in no hardware device type, so SafeBuffer's device constructor can
// only make simulated devices: a stand-in device (HardwareDeviceStandIn.h) whose frame
// constraints the test chose. Nothing decodes on it; the pixel-format negotiation drops it.
namespace Korvel::FF::StandIns {

struct SimulatedDeviceRecord {
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    std::string device;
};

// Devices of that type are simulated with these constraints, until the next reset. The
// default, for every type: no such hardware (the constructor raises DecoderUnavailableException).
KORVEL_API void SetSimulatedDevice(AVHWDeviceType type, const HWFramesConstraints& constraints);
// Back to the default, and the log of created devices emptied.
KORVEL_API void ResetSimulatedDevices();

// Every simulated device created since the last reset, in order.
KORVEL_API std::vector<SimulatedDeviceRecord> SimulatedDevicesCreated();
// What the buffer was created as, when it is a simulated device that is still referenced.
KORVEL_API std::optional<SimulatedDeviceRecord> FindSimulatedDevice(const AVBufferRef* buffer);
// Simulated devices still referenced by anyone.
KORVEL_API std::size_t LiveSimulatedDeviceCount();

// A buffer laid out as a hardware frames context of the given surface and software formats,
// for the paths that only read that description (GetFramesContext). Not usable by FFmpeg. The
// caller owns the reference.
KORVEL_API AVBufferRef* CreateStandInFramesContext(AVPixelFormat format, AVPixelFormat swFormat);

} // namespace Korvel::FF::StandIns
