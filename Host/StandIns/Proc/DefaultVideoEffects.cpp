#include <Korvel/Proc/EffectFactoryStandIn.h>

namespace Korvel::Proc::StandIns {

void RegisterDefaultVideoEffects(EffectFactory& /*factory*/) {}

} // namespace Korvel::Proc::StandIns
