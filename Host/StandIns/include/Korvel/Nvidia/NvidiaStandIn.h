#pragma once

#include <Korvel/Api.h>
#include <Korvel/Conf/FrameRestriction.h>
#include <Korvel/Conf/PixFmt.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// This machine has no NVIDIA card: the host's NVIDIA capability library and CUDA-OpenGL interop
// are simulated from a table that tests set. The default table describes a machine without the
// card: no CUDA device (-1), no limits or formats for any codec, no interop.
namespace Korvel::Nvidia::StandIns {

struct NvidiaCodecCapabilities {
    Conf::FrameRestriction restriction;
    std::vector<PixFmt> pixelFormats;
};

struct NvidiaSimulation {
    std::int32_t cudaDevice = -1;
    // By codec text identifier; a codec not listed has an all-zero restriction and no formats.
    std::map<std::string, NvidiaCodecCapabilities> codecs;
    bool oglCompatible = false;
    // CudaToOGL gives null.
    bool handOverFails = false;
};

struct NvidiaCounters {
    std::size_t compatibilityChecks = 0;
    std::size_t framesHandedOver = 0;
};

KORVEL_API void SetNvidiaSimulation(const NvidiaSimulation& simulation);
// Back to the default table; the counters start again at 0.
KORVEL_API void ResetNvidiaSimulation();
KORVEL_API NvidiaCounters GetNvidiaCounters();

} // namespace Korvel::Nvidia::StandIns
