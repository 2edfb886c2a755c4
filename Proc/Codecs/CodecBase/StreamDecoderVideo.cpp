/*
 * Builds the decoder stream for video and fills short holes before a frame with copies of that
 * frame. Create checks the parent and takes the engine, the base constructor opens it, and this
 * constructor then rejects an output format without a valid color space. On each read the base
 * asks for a filler when the next frame starts later than expected, and hands out the frame itself
 * when it gets null.
 */
#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

#include <Proc/Codecs/CodecBase/GapFilling.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/Visitors.h>

#include <algorithm>
#include <stdexcept>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/CodecBase/StreamDecoderVideo";

// One invalid part out of primaries, transfer function and matrix is enough to reject the color
// space.
bool IsValidColorSpace(const Conf::ColorSpace& colorSpace)
{
    return Conf::IsValidColorPrimaries(colorSpace.primaries) && Conf::IsValidTransferFunction(colorSpace.transfer) &&
           Conf::IsValidYCbCrMatrix(colorSpace.matrix);
}

} // namespace

boost::intrusive_ptr<IStreamVideoDecoder> StreamDecoderVideo::Create(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                                                     std::unique_ptr<DecoderInternalVideo>& engineHolder,
                                                                     const std::vector<std::string>& implementations)
{
    if (!rawStream) {
        RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION_AS(kStreamBaseImplSource, "StreamImpl"),
                                                      "parentStream is NULL.");
    }
    if (rawStream->GetMediaType() != MediaType::Video) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "Media type of input stream is incompatible with video decoder.",
                                         TagMediaType(rawStream->GetMediaType()));
    }
    // The constructor takes a reference to a pointer of the base engine type, so the engine moves
    // into a local of that type. From here the caller's pointer is null even if construction
    // fails; the checks above leave it untouched.
    std::unique_ptr<DecoderInternal<IStreamVideoDecoder>> engine(std::move(engineHolder));
    // The result takes the first reference; a failing constructor frees the half-built stream.
    return boost::intrusive_ptr<IStreamVideoDecoder>(new StreamDecoderVideo(rawStream, engine, implementations));
}

StreamDecoderVideo::StreamDecoderVideo(const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                       std::unique_ptr<DecoderInternal<IStreamVideoDecoder>>& engineHolder,
                                       const std::vector<std::string>& implementations)
    : StreamDecoderImpl<IStreamVideoDecoder>(rawStream, engineHolder, implementations)
{
    // This must follow the base constructor: the output format is a clone of the parent's format
    // updated by the opened engine.
    const boost::intrusive_ptr<Conf::IFormatCodecVideo> output = GetOutputFormat();
    if (!IsValidColorSpace(output->GetColorSpace())) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "The decoder output color space is not specified");
    }
}

StreamDecoderVideo::~StreamDecoderVideo()
{
    StopReadingThread();
}

// The base calls this only when nextItem starts after expectedTime, so the gap is positive. Null
// means the hole stays and nextItem is delivered at once.
StreamDecoderVideo::ItemPtr StreamDecoderVideo::DuplicateDataAtBeginStream(const ItemPtr& nextItem,
                                                                           const std::int64_t& expectedTime)
{
    const std::int64_t gap = SaturatingSub(nextItem->GetTimeStamp(), expectedTime);
    if (gap > kWidestFilledGap) {
        return nullptr;
    }
    ItemPtr copy = nextItem->CloneData(false);
    copy->SetTimeStamp(expectedTime);
    // The base keeps nextItem buffered and moves the expected time to the end of this copy, so a
    // longer gap takes several reads. A gap of 2.5 times kMaxRepeatDuration, if narrow enough to
    // be filled, yields copies lasting 1, 1 and 0.5 times that value, then the frame.
    copy->SetDuration(std::min(gap, kMaxRepeatDuration));
    return copy;
}

std::string StreamDecoderVideo::GetImplName()
{
    return GetEngine().GetImplName();
}

void StreamDecoderVideo::ApplyVisitor(IStreamVisitor& visitor)
{
    const std::string name = "StreamDecoderVideo: " + GetEngine().GetImplName();
    std::weak_ptr<Visitors::PipelineConfiguration> configuration;
    // Unlike the base version, this passes the stream itself as a video decoder instead of null.
    // If no configuration comes back, the fast-seek setting stays as it was.
    Visitors::ProcessStandartVisitors(visitor, name, static_cast<IStreamVideoDecoder*>(this), &configuration);
    ApplyPipelineConfiguration(configuration);
}

unsigned long StreamDecoderVideo::AddRef() const
{
    return m_refCount.AddRef();
}

unsigned long StreamDecoderVideo::GetRefCount() const
{
    return m_refCount.GetRefCount();
}

unsigned long StreamDecoderVideo::Release() const
{
    // Reading m_refCount after the delete would touch freed memory, hence the local copy.
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

} // namespace Korvel::Proc::Codec
