/*
 * Builds the decoder stream for subtitle and text packets and keeps its reference count. Create
 * checks the parent stream, then the constructor passes the engine to the base class, which opens
 * it and runs the whole read and seek loop. What this class adds is the refusal to make gap
 * fillers and a count that deletes the stream when it reaches zero.
 */
#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>

#include <stdexcept>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kStreamDecoderSubtitleSource = "Proc/Codecs/CodecBase/StreamDecoderSubtitle";

} // namespace

boost::intrusive_ptr<IStreamSubtitle> StreamDecoderSubtitle::Create(
    const boost::intrusive_ptr<IStreamRaw>& rawStream, std::unique_ptr<DecoderInternal<IStreamSubtitle>>& engine,
    const std::vector<std::string>& implNames)
{
    if (!rawStream) {
        RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION_AS(kStreamBaseImplSource, "StreamImpl"),
                                                      "parentStream is NULL.");
    }
    // The null check has to come first, because this test already calls into the stream.
    if (rawStream->GetMediaType() != MediaType::Subtitle && rawStream->GetMediaType() != MediaType::Text) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kStreamDecoderSubtitleSource),
                                         "Media type of input stream is incompatible with subtitle decoder.",
                                         TagMediaType(rawStream->GetMediaType()));
    }
    // The base constructor moves the engine out of the caller's pointer before opening it, so if
    // opening fails the engine is destroyed and the caller is left with null.
    return boost::intrusive_ptr<IStreamSubtitle>(new StreamDecoderSubtitle(rawStream, engine, implNames));
}

StreamDecoderSubtitle::StreamDecoderSubtitle(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                             std::unique_ptr<DecoderInternal<IStreamSubtitle>>& engine,
                                             const std::vector<std::string>& implNames)
    : StreamDecoderImpl<IStreamSubtitle>(rawStream, engine, implNames)
{
}

// The override exists because the base declares it pure virtual; Deliver leaves its call out at
// compile time, since kFillsGaps is false for subtitles.
StreamDecoderSubtitle::ItemPtr StreamDecoderSubtitle::DuplicateDataAtBeginStream(const ItemPtr& /*nextItem*/,
                                                                                 const std::int64_t& /*expectedTime*/)
{
    RaiseStandardException<std::logic_error>(KORVEL_SOURCE_LOCATION(kStreamDecoderSubtitleSource),
                                             "This method should not be called");
}

unsigned long StreamDecoderSubtitle::AddRef() const
{
    return m_refCount.AddRef();
}

unsigned long StreamDecoderSubtitle::GetRefCount() const
{
    return m_refCount.GetRefCount();
}

unsigned long StreamDecoderSubtitle::Release() const
{
    // The count is kept in a local because m_refCount is gone after the delete.
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

} // namespace Korvel::Proc::Codec
