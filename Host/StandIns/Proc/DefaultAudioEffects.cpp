#include <Korvel/Proc/EffectFactoryStandIn.h>

namespace Korvel::Proc::StandIns {

void RegisterDefaultAudioEffects(EffectFactory& /*factory*/) {}

} // namespace Korvel::Proc::StandIns
