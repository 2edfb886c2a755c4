/*
 * Answers GPU capability queries and CUDA frame hand-overs from a table set by the program,
 * without asking a device. SetNvidiaSimulation replaces the table, and the queries read it under
 * the one mutex that also guards the counters. ResetNvidiaSimulation restores the default table
 * and then clears the counters.
 */
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Media/OnCardVideoFrame.h>
#include <Korvel/Nvidia/CudaOGLInterop.h>
#include <Korvel/Nvidia/NvidiaManager.h>
#include <Korvel/Nvidia/NvidiaStandIn.h>

#include <Proc/Wrappers/SafeTypes.h>

#include <mutex>

namespace Korvel {
namespace {

struct State {
    std::mutex mutex;
    Nvidia::StandIns::NvidiaSimulation table;
    Nvidia::StandIns::NvidiaCounters counters;
};

State& GetState()
{
    // Never deleted, so the state stays usable while other static objects are being destroyed.
    static auto* state = new State;
    return *state;
}

} // namespace

NvidiaManager& NvidiaManager::Instance()
{
    static NvidiaManager manager;
    return manager;
}

Conf::FrameRestriction NvidiaManager::GetDecoderRestriction(const std::string& codecId) const
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.table.codecs.find(codecId);
    // A codec missing from the table gets a default-constructed restriction, not an error.
    return found != state.table.codecs.end() ? found->second.restriction : Conf::FrameRestriction{};
}

std::vector<PixFmt> NvidiaManager::GetDecoderSupportedPixFmts(const std::string& codecId) const
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.table.codecs.find(codecId);
    return found != state.table.codecs.end() ? found->second.pixelFormats : std::vector<PixFmt>{};
}

bool CheckCudaOGLCompatibility()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    ++state.counters.compatibilityChecks;
    return state.table.oglCompatible;
}

boost::intrusive_ptr<Proc::IDataVideo> CudaToOGL(const Proc::SafeFrame& frame)
{
    const AVFrame* surface = frame.Get();
    // Only a CUDA surface with a frames context qualifies; other input is turned away before the
    // counter is touched.
    if (surface == nullptr || surface->format != AV_PIX_FMT_CUDA || surface->hw_frames_ctx == nullptr) {
        return nullptr;
    }
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        if (state.table.handOverFails) {
            return nullptr;
        }
        // Counted before the frame is wrapped, and the lock is released before that work starts.
        ++state.counters.framesHandedOver;
    }
    return Media::StandIns::CreateOnCardVideoFrame(*surface, nullptr, "CUDA");
}

namespace Nvidia::StandIns {

void SetNvidiaSimulation(const NvidiaSimulation& simulation)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.table = simulation;
    NvidiaManager::Instance().m_cudaDevice = simulation.cudaDevice;
}

void ResetNvidiaSimulation()
{
    // This call locks the same non-recursive mutex, so it has to finish before the lock below is
    // taken.
    SetNvidiaSimulation(NvidiaSimulation{});
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.counters = NvidiaCounters{};
}

NvidiaCounters GetNvidiaCounters()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.counters;
}

} // namespace Nvidia::StandIns

} // namespace Korvel
