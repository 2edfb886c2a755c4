#pragma once

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>
#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>

#include <Korvel/Core/RefCountable.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// The video decoder stream: decodes a raw stream of video packets through one video engine,
// and fills gaps before a frame with repeats of it.
class StreamDecoderVideo : public StreamDecoderImpl<IStreamVideoDecoder> {
public:
    // Gap fillers are at most this long, in microseconds.
    static constexpr std::int64_t kMaxRepeatDuration = 40000;

    // Refuses raw streams that are not video, leaving the engine with the caller; otherwise the
    // stream takes the engine, also when its construction fails.
    static boost::intrusive_ptr<IStreamVideoDecoder> Create(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                            std::unique_ptr<DecoderInternalVideo>& engineHolder,
                                                            const std::vector<std::string>& implementations);

    // Requires an output format with a valid colour space.
    StreamDecoderVideo(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                       std::unique_ptr<DecoderInternal<IStreamVideoDecoder>>& engineHolder,
                       const std::vector<std::string>& implementations);
    ~StreamDecoderVideo() override;

    // Null for a gap wider than kWidestFilledGap: the next frame follows without repeats.
    ItemPtr DuplicateDataAtBeginStream(const ItemPtr& nextItem, const std::int64_t& expectedTime) override;

    std::string GetImplName() override;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

protected:
    void ApplyVisitor(IStreamVisitor& visitor) override;

private:
    RefCountImpl m_refCount;
};

} // namespace Korvel::Proc::Codec
