/*
 * Interfaces for effects that work on one video frame or audio block at a time, through the
 * caller's own pointer. A factory makes them from a class identifier, an implementation name and
 * settings, and returns only the general effect type. A caller that needs the resampler's or
 * uploader's extra methods must therefore cast the result.
 */
#pragma once

#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <vector>

namespace Korvel::Proc {

// Settings handed to an effect factory.
class KORVEL_API IEffectSettings : public virtual IRefCountable {};

class KORVEL_API IOneInputEffectVideo : public virtual IRefCountable {
public:
    virtual void ResetEffect() = 0;
    // Works in place; may replace the frame or clear the pointer when it holds the frame back.
    virtual void Process(boost::intrusive_ptr<IDataVideo>& data) = 0;
};

class KORVEL_API IOneInputEffectAudio : public virtual IRefCountable {
public:
    virtual void ResetEffect() = 0;
    // The pointer comes by reference, so an implementation can replace the block; go on with the
    // pointer as it stands after the call.
    virtual void Process(boost::intrusive_ptr<IDataAudio>& data) = 0;
};

class KORVEL_API IResample : public IOneInputEffectAudio {
public:
    // Inline, so the header can define the string without a duplicate definition in each source
    // file that includes it.
    inline static const std::string CLASS_ID = "Korvel.Resample";

    virtual void SetFormatCodec(const boost::intrusive_ptr<const Conf::IFormatCodecAudio>& format) = 0;
};

class KORVEL_API IFrameUploaderVideo : public IOneInputEffectVideo {
public:
    // The output formats it accepts; may be empty.
    virtual std::vector<PixFmt> GetCandidatePixelFormats() = 0;
    // By reference too: the uploader can alter the description or put another object in its place.
    virtual void AdjustFormatCodec(boost::intrusive_ptr<Conf::IFormatCodecVideo>& format) = 0;
};

class KORVEL_API IEffectFactory : public virtual IRefCountable {
public:
    virtual boost::intrusive_ptr<IOneInputEffectAudio>
    CreateAudioEffect(const std::string& classId, const std::string& implName,
                      const boost::intrusive_ptr<IEffectSettings>& settings) const = 0;
    virtual boost::intrusive_ptr<IOneInputEffectVideo>
    CreateVideoEffect(const std::string& classId, const std::string& implName,
                      const boost::intrusive_ptr<IEffectSettings>& settings) const = 0;
};

} // namespace Korvel::Proc
