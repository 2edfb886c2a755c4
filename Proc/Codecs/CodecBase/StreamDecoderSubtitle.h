#pragma once

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>

#include <Korvel/Core/RefCountable.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// The subtitle decoder stream: every subtitle is handed out as the engine made it, however much
// time lies between it and the one before; there is no gap filling.
class StreamDecoderSubtitle : public StreamDecoderImpl<IStreamSubtitle> {
public:
    // Accepts raw streams of subtitle or text packets. Another media kind raises
    // DecoderException with TagMediaType, and the engine stays in the caller's pointer.
    static boost::intrusive_ptr<IStreamSubtitle> Create(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                        std::unique_ptr<DecoderInternal<IStreamSubtitle>>& engine,
                                                        const std::vector<std::string>& implNames);

    StreamDecoderSubtitle(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                          std::unique_ptr<DecoderInternal<IStreamSubtitle>>& engine,
                          const std::vector<std::string>& implNames);

    // Subtitles fill no gaps: always raises std::logic_error.
    ItemPtr DuplicateDataAtBeginStream(const ItemPtr& nextItem, const std::int64_t& expectedTime) override;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

private:
    RefCountImpl m_refCount;
};

} // namespace Korvel::Proc::Codec
