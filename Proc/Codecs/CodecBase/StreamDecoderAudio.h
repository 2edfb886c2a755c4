#pragma once

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>

#include <Korvel/Core/RefCountable.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Korvel::Proc::Codec {

// Codec frames decoded before a seek position so that the decoder has warmed up when it
// reaches it (MP3's bit reservoir reaches back over earlier frames).
extern const std::unordered_map<std::string, std::int64_t> AudioSeekPrerollFrames;

// The audio decoder stream: fills holes before the next block with silence, seeks MP3 a few
// frames early, and after a seek drops the whole blocks that end at or before the position
// asked for.
class StreamDecoderAudio : public StreamDecoderImpl<IStreamAudio> {
public:
    static constexpr std::int64_t kWholeGapBelow = 200000; // microseconds
    static constexpr std::int64_t kGapStep = 100000;
    // Gaps this small are what rounding to whole microseconds leaves; they are not filled.
    static constexpr std::int64_t kRoundingGap = 1;

    static boost::intrusive_ptr<IStreamAudio> Create(const boost::intrusive_ptr<IStreamRaw>& parentStream,
                                                     std::unique_ptr<DecoderInternal<IStreamAudio>>& engine,
                                                     const std::vector<std::string>& implementations);

    StreamDecoderAudio(const boost::intrusive_ptr<IStreamRaw>& parentStream,
                       std::unique_ptr<DecoderInternal<IStreamAudio>>& engine,
                       const std::vector<std::string>& implementations);
    ~StreamDecoderAudio() override;

    ItemPtr DuplicateDataAtBeginStream(const ItemPtr& nextItem, const std::int64_t& expectedTime) override;
    void Seek(std::int64_t position, boost::intrusive_ptr<IStream> initiator) override;
    ItemPtr Read() override;
    void ResetStream() override;
    std::int64_t GetPosition() override;

    unsigned long AddRef() const override;
    unsigned long GetRefCount() const override;
    unsigned long Release() const override;

    // Where a seek to position starts decoding: earlier by the pre-roll, never below 0. Without a
    // positive rate and frame size there is no pre-roll.
    static std::int64_t PrerollSeekPosition(std::int64_t position, std::int64_t frames, std::int32_t sampleRate,
                                            std::int32_t frameSize);

private:
    // Under the API mutex.
    bool EndsAtOrBeforeDropTarget(const IDataAudio& block) const;
    // Releases the block of a gap being filled; under the API mutex.
    void ForgetGap();

    RefCountImpl m_refCount;
    // The position of the last seek, until a read returns a block that ends after it; under the
    // API mutex.
    std::int64_t m_dropTarget = kNoTime;
    // The gap being filled: the block after it, where it started and how far it is filled. A
    // call for another block or from another time starts a new gap; the filler that closes the
    // gap, or a gap left unfilled, releases the block.
    ItemPtr m_gapItem;
    std::int64_t m_gapStart = kNoTime;
    std::int64_t m_gapFilledTo = kNoTime;
};

} // namespace Korvel::Proc::Codec
