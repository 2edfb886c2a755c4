#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>

#include <Proc/Codecs/CodecBase/GapFilling.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <limits>
#include <mutex>
#include <stdexcept>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/CodecBase/StreamDecoderAudio";

} // namespace

const std::unordered_map<std::string, std::int64_t> AudioSeekPrerollFrames{
    {Conf::IFormatCodecAudio::CODEC_ID_MP3, 5},
};

boost::intrusive_ptr<IStreamAudio> StreamDecoderAudio::Create(const boost::intrusive_ptr<IStreamRaw>& parentStream,
                                                              std::unique_ptr<DecoderInternal<IStreamAudio>>& engine,
                                                              const std::vector<std::string>& implementations)
{
    if (!parentStream) {
        RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION_AS(kStreamBaseImplSource, "StreamImpl"),
                                                      "parentStream is NULL.");
    }
    const MediaType mediaType = parentStream->GetMediaType();
    if (mediaType != MediaType::Audio) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "Media type of input stream is incompatible with audio decoder.",
                                         TagMediaType(mediaType));
    }
    return new StreamDecoderAudio(parentStream, engine, implementations);
}

StreamDecoderAudio::StreamDecoderAudio(const boost::intrusive_ptr<IStreamRaw>& parentStream,
                                       std::unique_ptr<DecoderInternal<IStreamAudio>>& engine,
                                       const std::vector<std::string>& implementations)
    : StreamDecoderImpl<IStreamAudio>(parentStream, engine, implementations)
{
}

StreamDecoderAudio::~StreamDecoderAudio() = default;

StreamDecoderAudio::ItemPtr StreamDecoderAudio::DuplicateDataAtBeginStream(const ItemPtr& nextItem,
                                                                           const std::int64_t& expectedTime)
{
    const Conf::SampleInfo info = nextItem->GetSampleInfo();
    const std::int64_t rate = info.sampleRate;
    const std::int64_t nextTime = nextItem->GetTimeStamp();
    if (nextTime == kNoTime || expectedTime == kNoTime || rate <= 0 ||
        info.sampleFormat == Conf::SampleFormats::None || info.channelLayout == 0) {
        return nullptr;
    }
    const std::int64_t gap = SaturatingSub(nextTime, expectedTime);
    // Whole-microsecond times and durations leave holes of up to 1 us between contiguous blocks.
    if (gap <= kRoundingGap || gap > kWidestFilledGap) {
        m_gapItem.reset();
        return nullptr;
    }
    if (nextItem != m_gapItem || expectedTime != m_gapFilledTo) {
        m_gapItem = nextItem;
        m_gapStart = expectedTime;
    }
    const std::int64_t duration = gap < kWholeGapBelow ? gap : kGapStep;
    const std::int64_t end = expectedTime + duration;
    // Counted from the gap's start, so that the samples of all its fillers agree with their
    // times. A filler covers less than 0.2 s: at a 32-bit rate its count fits in 32 bits.
    const auto samplesTo = [&](std::int64_t time) { return av_rescale(time - m_gapStart, rate, 1000000); };
    const std::int64_t count = samplesTo(end) - samplesTo(expectedTime);
    m_gapFilledTo = end;
    if (end == nextTime) {
        m_gapItem.reset();
    }
    if (count <= 0) {
        m_gapItem.reset();
        return nullptr;
    }
    ItemPtr block = Media::DataAudioFF::CreateBySampleCount(info, static_cast<int>(count));
    block->SetTimeStamp(expectedTime);
    block->SetDuration(duration);
    block->FillSilence();
    return block;
}

std::int64_t StreamDecoderAudio::PrerollSeekPosition(std::int64_t position, std::int64_t frames,
                                                     std::int32_t sampleRate, std::int32_t frameSize)
{
    if (sampleRate <= 0 || frameSize <= 0 || frames <= 0) {
        return position;
    }
    const std::int64_t frameDuration = av_rescale(1000000, frameSize, sampleRate);
    std::int64_t preroll = 0;
    if (__builtin_mul_overflow(frameDuration, frames, &preroll)) {
        preroll = std::numeric_limits<std::int64_t>::max();
    }
    const std::int64_t seekPosition = SaturatingSub(position, preroll);
    return seekPosition > 0 ? seekPosition : 0;
}

// The whole seek holds the API mutex: the output format asks the engine, which a Read on another
// thread may be using.
void StreamDecoderAudio::Seek(std::int64_t position, boost::intrusive_ptr<IStream> initiator)
{
    std::lock_guard lock(ApiMutex());
    std::int64_t seekPosition = position;
    {
        const boost::intrusive_ptr<Conf::IFormatCodecAudio> format = GetOutputFormat();
        if (const auto found = AudioSeekPrerollFrames.find(format->GetCodecID());
            found != AudioSeekPrerollFrames.end()) {
            seekPosition = PrerollSeekPosition(position, found->second, format->GetSampleInfo().sampleRate,
                                               format->GetFrameSize());
        }
    }
    StreamDecoderImpl<IStreamAudio>::Seek(seekPosition, std::move(initiator));
    // Only a seek that went through moves the drop target.
    m_dropTarget = position;
    ForgetGap();
}

void StreamDecoderAudio::ResetStream()
{
    {
        std::lock_guard lock(ApiMutex());
        ForgetGap();
    }
    StreamDecoderImpl<IStreamAudio>::ResetStream();
}

void StreamDecoderAudio::ForgetGap()
{
    m_gapItem.reset();
    m_gapStart = kNoTime;
    m_gapFilledTo = kNoTime;
}

bool StreamDecoderAudio::EndsAtOrBeforeDropTarget(const IDataAudio& block) const
{
    const std::int64_t timeStamp = block.GetTimeStamp();
    const std::int64_t duration = block.GetDuration();
    // A block without times cannot be placed: it is handed out and ends the dropping.
    return timeStamp != kNoTime && duration != kNoTime && ItemEnd(timeStamp, duration) <= m_dropTarget;
}

StreamDecoderAudio::ItemPtr StreamDecoderAudio::Read()
{
    std::lock_guard lock(ApiMutex());
    ItemPtr item = StreamDecoderImpl<IStreamAudio>::Read();
    if (m_dropTarget == kNoTime) {
        return item;
    }
    while (item && EndsAtOrBeforeDropTarget(*item)) {
        item = StreamDecoderImpl<IStreamAudio>::Read();
    }
    m_dropTarget = kNoTime;
    return item;
}

// Answers with the block that the next Read returns: blocks that Read would drop are dropped
// here first, so that the pending item is the one after them.
std::int64_t StreamDecoderAudio::GetPosition()
{
    // A cached position is answered without the lock, as the template does.
    if (const std::int64_t cached = CachedPosition(); cached != kNoTime) {
        return cached;
    }
    std::lock_guard lock(ApiMutex());
    for (;;) {
        const std::int64_t position = StreamDecoderImpl<IStreamAudio>::GetPosition();
        if (m_dropTarget == kNoTime || !PendingItem() || !EndsAtOrBeforeDropTarget(*PendingItem())) {
            return position;
        }
        DropPendingItem();
    }
}

unsigned long StreamDecoderAudio::AddRef() const
{
    return m_refCount.AddRef();
}

unsigned long StreamDecoderAudio::GetRefCount() const
{
    return m_refCount.GetRefCount();
}

unsigned long StreamDecoderAudio::Release() const
{
    const unsigned long count = m_refCount.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

} // namespace Korvel::Proc::Codec
