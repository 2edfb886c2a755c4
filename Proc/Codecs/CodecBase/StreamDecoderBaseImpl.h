#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternal.h>
#include <Proc/Common/TimeArithmetic.h>
#include <Proc/Common/Trace.h>
#include <Proc/StreamTemplates/StreamBaseImpl.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/Statistics.h>
#include <Korvel/Proc/Visitors.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace Korvel::Proc::Codec {

inline constexpr const char* kStreamDecoderBaseImplSource = "Proc/Codecs/CodecBase/StreamDecoderBaseImpl";

template <class X>
struct StreamDecoderTraits;

template <>
struct StreamDecoderTraits<IStreamVideoDecoder> {
    static constexpr bool kFillsGaps = true;
    static constexpr const char* kStatisticsName =
        "Korvel::Proc::Codec::StreamDecoderImpl<class Korvel::Proc::IStreamVideoDecoder>::GetStatistic";
};

template <>
struct StreamDecoderTraits<IStreamAudio> {
    static constexpr bool kFillsGaps = true;
    static constexpr const char* kStatisticsName =
        "Korvel::Proc::Codec::StreamDecoderImpl<class Korvel::Proc::IStreamAudio>::GetStatistic";
};

template <>
struct StreamDecoderTraits<IStreamSubtitle> {
    static constexpr bool kFillsGaps = false;
    static constexpr const char* kStatisticsName =
        "Korvel::Proc::Codec::StreamDecoderImpl<class Korvel::Proc::IStreamSubtitle>::GetStatistic";
};

// A stream that feeds its parent's packets to one decoder engine, one item per read. Around
// that loop: the seek target, fast-seek time rewriting, gap filling by the media adapter, the
// pre-decode after a seek, the output format and the statistics node.
template <class X>
class StreamDecoderImpl : public StreamImpl<IStreamRaw, X> {
    using Base = StreamImpl<IStreamRaw, X>;
    using Traits = StreamDecoderTraits<X>;

public:
    using Engine = DecoderInternal<X>;
    using Format = typename StreamTraits<X>::Format;
    using Item = typename Base::Item;
    using ItemPtr = typename Base::ItemPtr;
    using Base::kNoTime;

    StreamDecoderImpl(const boost::intrusive_ptr<IStreamRaw>& parentStream, std::unique_ptr<Engine>& engineHolder,
                      const std::vector<std::string>& implementations)
        : Base(parentStream, false), m_engine(std::move(engineHolder))
    {
        if (!m_engine) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kStreamDecoderBaseImplSource),
                                             "Decoder is not created.");
        }
        m_engine->m_endTime = parentStream->GetEndTime();
        m_engine->m_parentObject = parentStream->GetParentObject();
        const auto format = boost::dynamic_pointer_cast<const Format>(parentStream->GetFormatCodecBase());
        if (!format) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kStreamDecoderBaseImplSource), "Bad Argument");
        }
        if (!m_engine->Open(format, implementations)) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kStreamDecoderBaseImplSource),
                                             "Can't open decoder for stream specified.");
        }
    }

    // Background reading is off for every decoder stream (see the constructor), so no reading
    // thread exists here; the call keeps the order right: no thread may outlive the engine.
    ~StreamDecoderImpl() override
    {
        this->StopReadingThread();
        m_bufferedItem.reset();
        m_engine.reset();
    }

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    // For video this is the operation of IStreamVideoDecoder; the other kinds add it here.
    virtual void ApplySettings(const Settings& settings) { m_engine->ApplySettings(settings); }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    // The item that fills the gap between the expected time and the next item, or null.
    virtual ItemPtr DuplicateDataAtBeginStream(const ItemPtr& nextItem, const std::int64_t& expectedTime) = 0;

    void Reserved() override {}

    Core::Property GetStreamProperty() override { return Core::Property(""); }

    bool PrepareAfterSeek() override
    {
        if (m_resetArmed) {
            ResetForSeek();
        }
        // Otherwise a Read or a position query since the seek has done its reset and decoded
        // post-seek items into the buffer or the pending slot: they stay, and the first item the
        // engine made since the seek decides.
        if (TargetAtOrPastEnd() || m_fastSeek) {
            return true;
        }
        if (m_firstDecodedTime) {
            return Landed(*m_firstDecodedTime);
        }
        if (!m_bufferedItem) {
            for (;;) {
                const auto packet = this->GetParentStream()->ReadPacket();
                if (!packet && this->IsStopped()) {
                    // The parent ends its packets because it was stopped: no end of input, so
                    // the engine is not drained.
                    return true;
                }
                m_bufferedItem = m_engine->Decode(packet);
                if (m_bufferedItem) {
                    m_firstDecodedTime = m_bufferedItem->GetTimeStamp();
                    break;
                }
                if (!packet) {
                    QUODRIN_TRACE(1, kStreamDecoderBaseImplSource) << "  Decoder: pos=EOF";
                    return true;
                }
            }
        }
        return Landed(m_bufferedItem->GetTimeStamp());
    }

    Core::Property GetStatistic() override
    {
        Statistics::StatisticInfo info;
        info.name = Traits::kStatisticsName;
        info.processingTimeNs = m_decodeTime;
        info.processedCount = m_deliveredCount;
        info.kind = 5;
        info.mediaType = static_cast<std::uint32_t>(this->GetParentStream()->GetMediaType());
        info.implName = m_engine->GetImplName();
        Core::Property node = Statistics::MakeStatistics(info);
        node.SetChild(Core::PerformanceTimer::CODEC, this->GetCachedCodecID());
        m_engine->AddStatistics(node);
        Core::Property result = this->GetParentStream()->GetStatistic();
        result.Add(std::move(node));
        return result;
    }

    void ResetStream() override
    {
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource) << "Buffered data: reset\n";
        m_bufferedItem.reset();
        m_firstDecodedTime.reset();
        m_expectedTime = kNoTime;
        m_furthestEnd = kNoTime;
        m_engine->Flush();
        Base::ResetStream();
    }

    boost::intrusive_ptr<Format> GetOutputFormat() const override
    {
        const auto input = boost::dynamic_pointer_cast<const Format>(this->GetParentStream()->GetFormatCodecBase());
        boost::intrusive_ptr<Format> output = input->Clone();
        output->SetLosslessFlag(false);
        m_engine->UpdateFormatCodec(output);
        return output;
    }

protected:
    void ApplyVisitor(IStreamVisitor& visitor) override
    {
        const std::string name = "StreamDecoderImpl: " + m_engine->GetImplName();
        std::weak_ptr<Visitors::PipelineConfiguration> configuration;
        Visitors::ProcessStandartVisitors(visitor, name, nullptr, &configuration);
        ApplyPipelineConfiguration(configuration);
    }

    void ApplyPipelineConfiguration(std::weak_ptr<Visitors::PipelineConfiguration> configuration)
    {
        if (const auto locked = configuration.lock(); locked && locked->fastSeek.has_value()) {
            m_fastSeek = *locked->fastSeek;
        }
    }

    ItemPtr DecodeNext() override
    {
        for (;;) {
            if (this->IsStopped() || TargetAtOrPastEnd()) {
                return nullptr;
            }
            if (m_resetArmed) {
                // The buffered item, too, is the engine's pre-seek output.
                ResetForSeek();
            }
            if (m_bufferedItem) {
                return Deliver();
            }
            const auto packet = this->GetParentStream()->ReadPacket();
            if (!packet && this->IsStopped()) {
                // A stop that landed while the packet was read: the parent's null packet is no
                // end of input and must not drain the engine.
                return nullptr;
            }
            const auto start = std::chrono::steady_clock::now();
            m_bufferedItem = m_engine->Decode(packet);
            if (m_bufferedItem && m_fastSeek) {
                RewriteEarlyTimeStamp(*m_bufferedItem);
            }
            if (m_bufferedItem && !m_firstDecodedTime) {
                m_firstDecodedTime = m_bufferedItem->GetTimeStamp();
            }
            AddDecodeTime(start);
            if (!m_bufferedItem && !packet) {
                return nullptr;
            }
        }
    }

    void SeekImpl(std::int64_t position, boost::intrusive_ptr<IStream> initiator) override
    {
        m_expectedTime = kNoTime;
        m_furthestEnd = kNoTime;
        m_seekTarget = position;
        m_resetArmed = true;
        m_firstDecodedTime.reset();
        if (!initiator) {
            initiator = static_cast<IStream*>(this);
        }
        this->GetParentStream()->Seek(position, std::move(initiator));
    }

    std::int64_t GetSeekPositionImpl() override
    {
        return TargetAtOrPastEnd() ? this->GetEndTime() : this->GetParentStream()->GetSeekPosition();
    }

    Engine& GetEngine() const noexcept { return *m_engine; }

private:
    // The engine's reset for the last seek, done by the first engine call after it: before
    // that the engine still holds what it decoded before the seek.
    void ResetForSeek()
    {
        m_resetArmed = false;
        m_firstDecodedTime.reset();
        m_engine->Reset(m_seekTarget);
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource) << "Buffered data: reset\n";
        m_bufferedItem.reset();
    }

    // Whether the first item after the seek starts no later than 100 microseconds after the target.
    bool Landed(std::int64_t timeStamp) const
    {
        const bool landed = timeStamp != kNoTime && StartsNoLaterThan(timeStamp, m_seekTarget, 100);
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource)
            << "  Decoder (buffered data): pos=" << timeStamp << " < (" << m_seekTarget << ") => " << (landed ? 1 : 0)
            << "\n";
        return landed;
    }

    // An unknown end time means the stream has no end, as Seek already treats it.
    bool TargetAtOrPastEnd()
    {
        const std::int64_t endTime = this->GetEndTime();
        return endTime != kNoTime && m_seekTarget >= endTime;
    }

    // timeStamp - slack <= target, without overflowing near the ends of the range.
    static bool StartsNoLaterThan(std::int64_t timeStamp, std::int64_t target, std::uint64_t slack)
    {
        return timeStamp <= target ||
               static_cast<std::uint64_t>(timeStamp) - static_cast<std::uint64_t>(target) <= slack;
    }

    void RewriteEarlyTimeStamp(Item& item) const
    {
        const std::int64_t timeStamp = item.GetTimeStamp();
        if (timeStamp < m_seekTarget) {
            QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource)
                << fmt::format("(Fast seek mode): frame timestamp rewrite from {} to {}.", timeStamp, m_seekTarget)
                << "\n";
            item.SetTimeStamp(m_seekTarget);
        }
    }

    ItemPtr Deliver()
    {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t reference = m_expectedTime != kNoTime ? m_expectedTime : m_seekTarget;
        // After times that went back, what lies before the furthest end already delivered was
        // filled once: no filler covers it again.
        if (m_furthestEnd != kNoTime && m_furthestEnd > reference) {
            reference = m_furthestEnd;
        }
        ItemPtr delivered;
        if constexpr (Traits::kFillsGaps) {
            // No gap is measured from or to a missing time.
            const std::int64_t nextTime = m_bufferedItem->GetTimeStamp();
            if (nextTime != kNoTime && reference != kNoTime && nextTime > reference) {
                delivered = DuplicateDataAtBeginStream(m_bufferedItem, reference);
            }
        }
        if (!delivered) {
            delivered = std::move(m_bufferedItem);
            m_bufferedItem.reset();
        }
        const std::int64_t timeStamp = delivered->GetTimeStamp();
        const std::int64_t duration = delivered->GetDuration();
        if (timeStamp != kNoTime) {
            // An item without a duration lasts until the next one: no gap follows it.
            m_expectedTime = duration != kNoTime ? ItemEnd(timeStamp, duration) : kUntilNextItem;
            if (const std::int64_t end = ItemEnd(timeStamp, duration); m_furthestEnd == kNoTime || end > m_furthestEnd) {
                m_furthestEnd = end;
            }
        }
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource)
            << "Decoded data: Time=" << timeStamp << " Duration=" << duration << "\n";
        ++m_deliveredCount;
        AddDecodeTime(start);
        return delivered;
    }

    void AddDecodeTime(std::chrono::steady_clock::time_point start)
    {
        m_decodeTime += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count();
    }

    // The expected time after an item without a duration: no later item starts after it.
    static constexpr std::int64_t kUntilNextItem = std::numeric_limits<std::int64_t>::max();

    std::unique_ptr<Engine> m_engine;
    std::int64_t m_seekTarget = 0;
    bool m_fastSeek = false;
    std::int64_t m_expectedTime = kNoTime;
    ItemPtr m_bufferedItem;
    std::int64_t m_decodeTime = 0;
    std::int64_t m_deliveredCount = 0;
    // Furthest end of the items delivered since the last seek or stream reset.
    std::int64_t m_furthestEnd = kNoTime;
    // Set by a seek; cleared by the first engine call after it (PrepareAfterSeek, or a decode
    // of Read or a position query), which resets the engine. A fresh engine needs no reset.
    bool m_resetArmed = false;
    // Time of the first item the engine made since the last seek (or the start), reset or not.
    std::optional<std::int64_t> m_firstDecodedTime;
};

} // namespace Korvel::Proc::Codec
