#pragma once

#include <Korvel/Conf/FormatCodec.h>
#include <Korvel/Core/Property.h>
#include <Korvel/Core/RefCountable.h>
#include <Korvel/MediaType.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Korvel::Proc {

class IStreamVideoDecoder;
class Settings;

namespace Visitors {
struct PipelineConfiguration;
}

// Walks a chain of streams from the top down (IStream::Accept).
class KORVEL_API IStreamVisitor {
public:
    virtual ~IStreamVisitor() = default;
    // One call per stream; videoDecoder is set when the stream is a video decoder.
    virtual void VisitStream(const std::string& name, IStreamVideoDecoder* videoDecoder) = 0;
    // The configuration of the pipeline being visited, when this visitor carries one.
    virtual std::shared_ptr<Visitors::PipelineConfiguration> GetPipelineConfiguration() const { return {}; }
};

// A stream of media items. Times are microseconds; INT64_MIN means none.
class KORVEL_API IStream : public virtual IRefCountable {
public:
    virtual void Reserved() = 0;
    virtual Core::Property GetStreamProperty() = 0;
    virtual std::int64_t GetEndTime() = 0;
    virtual std::int64_t GetPosition() = 0;
    virtual boost::intrusive_ptr<IData> ReadData() = 0;
    // initiator: the stream that asked for the seek, or null.
    virtual void Seek(std::int64_t position, boost::intrusive_ptr<IStream> initiator) = 0;
    virtual std::int64_t GetSeekPosition() = 0;
    // True when the stream landed on the seek target.
    virtual bool PrepareAfterSeek() = 0;
    virtual boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const = 0;
    virtual Core::Property GetStatistic() = 0;
    virtual void Stop() = 0;
    virtual bool IsStopped() = 0;
    virtual void ResetStream() = 0;
    virtual void Accept(IStreamVisitor& visitor) = 0;
};

class KORVEL_API IStreamVideo : public virtual IStream {
public:
    virtual boost::intrusive_ptr<IDataVideo> Read() = 0;
    virtual boost::intrusive_ptr<Conf::IFormatCodecVideo> GetOutputFormat() const = 0;

    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return GetOutputFormat(); }
};

class KORVEL_API IStreamVideoEx : public virtual IStreamVideo {};

class KORVEL_API IStreamVideoDecoder : public IStreamVideoEx {
public:
    virtual void ApplySettings(const Settings& settings) = 0;
    virtual std::string GetImplName() = 0;
};

class KORVEL_API IStreamAudio : public virtual IStream {
public:
    virtual boost::intrusive_ptr<IDataAudio> Read() = 0;
    virtual boost::intrusive_ptr<Conf::IFormatCodecAudio> GetOutputFormat() const = 0;

    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return GetOutputFormat(); }
};

class KORVEL_API IStreamSubtitle : public virtual IStream {
public:
    virtual boost::intrusive_ptr<IDataSubtitle> Read() = 0;
    virtual boost::intrusive_ptr<Conf::IFormatCodecSubtitle> GetOutputFormat() const = 0;

    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return GetOutputFormat(); }
};

// A stream of encoded packets: the input of a decoder.
class KORVEL_API IStreamRaw : public virtual IStream {
public:
    // Null when there are no more packets.
    virtual boost::intrusive_ptr<IDataPacket> ReadPacket() = 0;
    virtual MediaType GetMediaType() = 0;
    // An object of the producer's that decoders keep alive without using.
    virtual boost::intrusive_ptr<IRefCountable> GetParentObject() = 0;

    // The input format as a video description, or null when it is not one.
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodecVideo() const
    {
        return boost::dynamic_pointer_cast<const Conf::IFormatCodecVideo>(GetFormatCodecBase());
    }
};

} // namespace Korvel::Proc
