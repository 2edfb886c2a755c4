/*
 * Creates audio and video effects by class id from two tables of maker functions. Create fills
 * them with the default effects, and a later SetAudioEffect or SetVideoEffect with the same id
 * replaces the maker. The create methods look only at the class id and return null when it is
 * unknown or its maker is empty.
 */
#include <Korvel/Proc/EffectFactoryStandIn.h>

namespace Korvel::Proc::StandIns {

boost::intrusive_ptr<EffectFactory> EffectFactory::Create()
{
    boost::intrusive_ptr<EffectFactory> factory(new RefCounted<EffectFactory>());
    RegisterDefaultAudioEffects(*factory);
    RegisterDefaultVideoEffects(*factory);
    return factory;
}

void EffectFactory::SetAudioEffect(const std::string& classId, AudioMaker maker)
{
    const std::lock_guard lock(m_mutex);
    m_audio[classId] = std::move(maker);
}

void EffectFactory::SetVideoEffect(const std::string& classId, VideoMaker maker)
{
    const std::lock_guard lock(m_mutex);
    m_video[classId] = std::move(maker);
}

boost::intrusive_ptr<IOneInputEffectAudio>
EffectFactory::CreateAudioEffect(const std::string& classId, const std::string& /*implName*/,
                                 const boost::intrusive_ptr<IEffectSettings>& /*settings*/) const
{
    AudioMaker maker;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_audio.find(classId);
        if (found == m_audio.end()) {
            return nullptr;
        }
        // Copied so that it can run after the lock is released; a maker may then use this factory
        // without a deadlock.
        maker = found->second;
    }
    return maker ? maker() : nullptr;
}

boost::intrusive_ptr<IOneInputEffectVideo>
EffectFactory::CreateVideoEffect(const std::string& classId, const std::string& /*implName*/,
                                 const boost::intrusive_ptr<IEffectSettings>& /*settings*/) const
{
    VideoMaker maker;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_video.find(classId);
        if (found == m_video.end()) {
            return nullptr;
        }
        maker = found->second;
    }
    // Runs without the lock, as in CreateAudioEffect.
    return maker ? maker() : nullptr;
}

} // namespace Korvel::Proc::StandIns
