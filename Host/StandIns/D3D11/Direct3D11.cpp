/*
 * Simulates the Direct3D 11 side of hardware decoding from a table that callers install, and
 * counts the objects and conversions that result. A decoder lookup yields an adapter LUID,
 * D11HardwareContext::Create turns that LUID into an FFmpeg device, and D11VideoConverter wraps
 * decoded surfaces as on-card frames. The table and the counters sit in one process-wide State
 * behind a mutex, which each function holds only briefly.
 */
#include <Korvel/D3D11/AdapterSelection.h>
#include <Korvel/D3D11/D11HardwareContext.h>
#include <Korvel/D3D11/D11VideoConverter.h>
#include <Korvel/D3D11/Direct3D11StandIn.h>
#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Media/OnCardVideoFrame.h>

#include <Proc/Wrappers/SafeTypes.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace Korvel {
namespace {

// The mutex guards both the table and the counters; take it before touching either.
struct State {
    std::mutex mutex;
    DX11::StandIns::D3D11Simulation table;
    DX11::StandIns::D3D11Counters counters;
};

State& GetState()
{
    // Never destroyed: contexts may be released after static destruction has begun.
    static auto* state = new State;
    return *state;
}

// A distinct address for the device shared with OpenGL; nothing reads through it.
char g_interopDevice;

} // namespace

namespace DX11 {

std::optional<_LUID> GetAdapterLuidByDecoderCodecAndProfile(const std::string& codecId, int profile)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    // Codec and profile must both match exactly; there is no fallback to another profile. The LUID
    // found is not compared with the adapter list, so Create can still refuse it.
    const auto found = state.table.decoders.find({codecId, profile});
    if (found == state.table.decoders.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace DX11

namespace DX {

D3Device::D3Device(std::string adapterName) : m_adapterName(std::move(adapterName)) {}

D3Device::~D3Device() = default;

const std::string& D3Device::GetAdapterName() const { return m_adapterName; }

} // namespace DX

D11HardwareContext::D11HardwareContext()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    ++state.counters.liveContexts;
}

D11HardwareContext::~D11HardwareContext()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    --state.counters.liveContexts;
}

unsigned long D11HardwareContext::AddRef() const { return m_refCount.AddRef(); }

unsigned long D11HardwareContext::GetRefCount() const { return m_refCount.GetRefCount(); }

// The last release deletes the object, so it must have been allocated with new and must not be
// touched after a result of 0.
unsigned long D11HardwareContext::Release() const
{
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

// Returns false for an unknown adapter, for one whose entry says that creation fails, and when
// FFmpeg cannot open the device. The members are assigned only after all of these checks, so a
// failed call leaves the context as it was.
bool D11HardwareContext::Create(const _LUID& adapter)
{
    // The entry is copied out so that the lock is gone before FFmpeg opens the device, and so that
    // a new table cannot invalidate it meanwhile.
    std::optional<DX11::StandIns::D3D11Adapter> found;
    std::size_t index = 0;
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        const auto& adapters = state.table.adapters;
        const auto match =
            std::find_if(adapters.begin(), adapters.end(), [&](const auto& entry) { return entry.luid == adapter; });
        if (match != adapters.end()) {
            found = *match;
            // The position in the table doubles as FFmpeg's adapter index: a match on the second
            // entry passes "1". The order of the entries therefore matters.
            index = static_cast<std::size_t>(match - adapters.begin());
        }
    }
    if (!found || !found->createSucceeds) {
        return false;
    }
    std::unique_ptr<FF::SafeBuffer> deviceContext;
    try {
        // FFmpeg names a Direct3D 11 adapter by its index.
        deviceContext =
            std::make_unique<FF::SafeBuffer>(AV_HWDEVICE_TYPE_D3D11VA, std::to_string(index), nullptr, 0);
    } catch (const Proc::DecoderUnavailableException&) {
        return false;
    }
    m_deviceContext = std::move(deviceContext);
    m_ownedDevice = std::make_unique<DX::D3Device>(found->name);
    // m_device only borrows from m_ownedDevice, so the two must be changed together.
    m_device = m_ownedDevice.get();
    m_interopDevice = found->interopDevice ? &g_interopDevice : nullptr;
    return true;
}

FF::SafeBuffer D11HardwareContext::GetDeviceContext() const
{
    // Until Create has succeeded there is no device context, and the buffer is built from null.
    return FF::SafeBuffer(m_deviceContext ? m_deviceContext->Get() : nullptr);
}

D11VideoConverter::D11VideoConverter(const boost::intrusive_ptr<D11HardwareContext>& context) : m_context(context)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    ++state.counters.convertersMade;
    ++state.counters.liveConverters;
}

D11VideoConverter::~D11VideoConverter()
{
    // The lock is local to the body and ends before the members are destroyed. That order matters:
    // dropping m_context may run the context's destructor, which takes the same non-recursive
    // mutex.
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    --state.counters.liveConverters;
}

unsigned long D11VideoConverter::AddRef() const { return m_refCount.AddRef(); }

unsigned long D11VideoConverter::GetRefCount() const { return m_refCount.GetRefCount(); }

unsigned long D11VideoConverter::Release() const
{
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

// Returns null for a frame that is not a D3D11 surface with a hardware frames context, and when
// the table asks for failure. Only frames that pass both tests are counted.
boost::intrusive_ptr<Proc::IDataVideo> D11VideoConverter::ConvertToOGL(const Proc::SafeFrame& frame)
{
    const AVFrame* surface = frame.Get();
    if (surface == nullptr || surface->format != AV_PIX_FMT_D3D11 || surface->hw_frames_ctx == nullptr) {
        return nullptr;
    }
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        if (state.table.conversionFails) {
            return nullptr;
        }
        ++state.counters.framesConverted;
    }
    // The frame keeps the converter, and through it the device, alive.
    return Media::StandIns::CreateOnCardVideoFrame(*surface, boost::intrusive_ptr<const IRefCountable>(this), "D3D11");
}

namespace DX11::StandIns {

void SetD3D11Simulation(const D3D11Simulation& simulation)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    // Affects later calls only; contexts that already exist keep the device they created.
    state.table = simulation;
}

void ResetD3D11Simulation()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.table = D3D11Simulation{};
    // The live counts are left alone: objects still in existence will decrement them on
    // destruction, and a reset would make the unsigned-style bookkeeping go below its true value.
    state.counters.convertersMade = 0;
    state.counters.framesConverted = 0;
}

D3D11Counters GetD3D11Counters()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.counters;
}

} // namespace DX11::StandIns

} // namespace Korvel
