/*
 * Maps the resampler's class id to a maker that calls CreateResample for each request.
 */
#include "Proc/Resample.h"

#include <Korvel/Proc/EffectFactoryStandIn.h>

namespace Korvel::Proc::StandIns {

void RegisterDefaultAudioEffects(EffectFactory& factory)
{
    factory.SetAudioEffect(IResample::CLASS_ID, [] { return boost::intrusive_ptr<IOneInputEffectAudio>(CreateResample()); });
}

} // namespace Korvel::Proc::StandIns
