#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Effects.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Korvel::Proc::StandIns {

// The host's effect factory: one maker per class identifier. Create() comes with the host's
// default effects; tests replace a maker, or set an empty one so that the factory makes nothing
// for that class.
class KORVEL_API EffectFactory : public IEffectFactory {
public:
    using AudioMaker = std::function<boost::intrusive_ptr<IOneInputEffectAudio>()>;
    using VideoMaker = std::function<boost::intrusive_ptr<IOneInputEffectVideo>()>;

    static boost::intrusive_ptr<EffectFactory> Create();

    void SetAudioEffect(const std::string& classId, AudioMaker maker);
    void SetVideoEffect(const std::string& classId, VideoMaker maker);

    boost::intrusive_ptr<IOneInputEffectAudio>
    CreateAudioEffect(const std::string& classId, const std::string& implName,
                      const boost::intrusive_ptr<IEffectSettings>& settings) const override;
    boost::intrusive_ptr<IOneInputEffectVideo>
    CreateVideoEffect(const std::string& classId, const std::string& implName,
                      const boost::intrusive_ptr<IEffectSettings>& settings) const override;

protected:
    EffectFactory() = default;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, AudioMaker> m_audio;
    std::map<std::string, VideoMaker> m_video;
};

// The host's default effects, each kind in its own file.
void RegisterDefaultAudioEffects(EffectFactory& factory);
void RegisterDefaultVideoEffects(EffectFactory& factory);

} // namespace Korvel::Proc::StandIns
