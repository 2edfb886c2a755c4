/*
 * Maps the class ids of the deinterlacer and the frame uploader to makers that create a new effect
 * for each request, so effects obtained this way share no instance.
 */
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/Settings.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

namespace Korvel::Proc::StandIns {

void RegisterDefaultVideoEffects(EffectFactory& factory)
{
    factory.SetVideoEffect(SettingsDeinterlace::CLASS_ID, [] { return CreateDeinterlacer(); });
    factory.SetVideoEffect(SettingsFrameUploader::CLASS_ID,
                           [] { return boost::intrusive_ptr<IOneInputEffectVideo>(FrameUploaderStandIn::Create()); });
}

} // namespace Korvel::Proc::StandIns
