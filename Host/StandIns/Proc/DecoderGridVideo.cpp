/*
 * Passes the creation of a grid video wrapper to a maker function installed at run time with
 * SetGridWrapperMaker. While no maker is installed, creation raises a DecoderException.
 */
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/DecoderGridVideoStandIn.h>

#include <mutex>

namespace Korvel::Proc {
namespace {

constexpr const char* kSourceFile = "Proc/DecoderGridVideo";

std::mutex g_makerMutex;
StandIns::GridWrapperMaker g_maker;

StandIns::GridWrapperMaker CurrentMaker()
{
    const std::lock_guard lock(g_makerMutex);
    // Returns a copy, so the maker runs outside the lock. It stays valid if another thread
    // replaces it meanwhile, and it may install a new maker itself without a deadlock.
    return g_maker;
}

} // namespace

boost::intrusive_ptr<IStreamVideo>
DecoderGridVideo::CreateDecoderVideoGridWrapper(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                std::unique_ptr<Codec::DecoderInternalVideo>& engine,
                                                const boost::intrusive_ptr<const IEffectFactory>& effectFactory,
                                                const std::vector<std::string>& implNames)
{
    const StandIns::GridWrapperMaker maker = CurrentMaker();
    if (!maker) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "Grid video formats are not supported by this host");
    }
    // The engine goes on as a reference to the owning pointer, so the maker can take it over.
    return maker(rawStream, engine, effectFactory, implNames);
}

namespace StandIns {

void SetGridWrapperMaker(GridWrapperMaker maker)
{
    const std::lock_guard lock(g_makerMutex);
    // An empty maker turns grid support off again.
    g_maker = std::move(maker);
}

} // namespace StandIns

} // namespace Korvel::Proc
