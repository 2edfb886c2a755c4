#pragma once

#include <Korvel/Conf/SampleInfo.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/IBlob.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>

struct AVFrame;
struct AVPacket;
struct AVSubtitle;

namespace Korvel::Proc {

// Times and durations are microseconds; INT64_MIN means none.
class KORVEL_API IData : public virtual IRefCountable {
public:
    virtual std::int64_t GetTimeStamp() const = 0;
    virtual void SetTimeStamp(std::int64_t timeStamp) = 0;
    virtual std::int64_t GetDuration() const = 0;
    virtual void SetDuration(std::int64_t duration) = 0;
};

class KORVEL_API IDataPacket : public IData {
public:
    virtual std::int64_t GetDecodeTimeStamp() const = 0;
    virtual bool IsKeyFrame() const = 0;
    // Producer-defined bits.
    virtual std::uint32_t GetFlags() const = 0;
    // The packet's own AVPacket, not a copy.
    virtual AVPacket* GetAVPacket() const = 0;
    // The compressed bytes; valid as long as the packet.
    virtual boost::intrusive_ptr<IBlob> GetPayload() const = 0;
};

class KORVEL_API IDataVideo : public IData {
public:
    // 0 for a progressive frame.
    virtual std::uint32_t GetInterlaceMode() const = 0;
    virtual AVFrame* GetAVFrame() const = 0;
    // A new frame over the same picture, with its own time stamp and duration.
    virtual boost::intrusive_ptr<IDataVideo> CloneData(bool deep) const = 0;
};

class KORVEL_API IDataAudio : public IData {
public:
    virtual Conf::SampleInfo GetSampleInfo() const = 0;
    virtual AVFrame* GetAVFrame() const = 0;
    virtual void FillSilence() = 0;
};

class KORVEL_API IDataSubtitle : public IData {
public:
    virtual const AVSubtitle& GetAVSubtitle() const = 0;
};

} // namespace Korvel::Proc
