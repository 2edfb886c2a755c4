#pragma once

#include <Korvel/Api.h>
#include <Korvel/D3D11/Luid.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// This machine has no Direct3D 11: the host's Direct3D 11 wrapper library and device manager are
// simulated from a table that tests set. The default table describes a machine without such
// hardware: no adapter decodes anything.
namespace Korvel::DX11::StandIns {

struct D3D11Adapter {
    _LUID luid;
    std::string name;
    // D11HardwareContext::Create succeeds on it (it also needs a simulated D3D11VA device,
    // FF/SimulatedDeviceStandIn.h, for the FFmpeg device context).
    bool createSucceeds = true;
    // The hardware context gets its second device pointer, so frames can stay on the card.
    bool interopDevice = true;
};

struct D3D11Simulation {
    std::vector<D3D11Adapter> adapters;
    // The adapter whose video decoder supports (codec text identifier, profile).
    std::map<std::pair<std::string, int>, _LUID> decoders;
    // D11VideoConverter::ConvertToOGL gives null.
    bool conversionFails = false;
};

struct D3D11Counters {
    std::size_t liveContexts = 0;
    std::size_t convertersMade = 0;
    std::size_t liveConverters = 0;
    std::size_t framesConverted = 0;
};

KORVEL_API void SetD3D11Simulation(const D3D11Simulation& simulation);
// Back to the default table; the counters of made and converted objects start again at 0.
KORVEL_API void ResetD3D11Simulation();
KORVEL_API D3D11Counters GetD3D11Counters();

} // namespace Korvel::DX11::StandIns
