#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternal.h>
#include <Proc/Common/Trace.h>
#include <Proc/StreamTemplates/StreamBaseImpl.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/Statistics.h>
#include <Korvel/Proc/Visitors.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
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

    // An adapter that turns background reading on must stop the thread before its destruction
    // begins (in Release, before the delete): the thread makes virtual calls on the stream.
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
        m_engine->Reset(m_seekTarget);
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource) << "Buffered data: reset\n";
        m_bufferedItem.reset();
        // A position query since the seek decoded into the pending slot with the engine's
        // pre-seek state, and used up the parent's first packets after the seek. Its item is
        // not the first one after the seek, nor the start of a gap: forget it and read those
        // packets again.
        if (this->DropPendingItem()) {
            m_expectedTime = kNoTime;
            this->GetParentStream()->Seek(m_seekTarget, static_cast<IStream*>(this));
        }
        if (TargetAtOrPastEnd() || m_fastSeek) {
            return true;
        }
        for (;;) {
            const auto packet = this->GetParentStream()->ReadPacket();
            m_bufferedItem = m_engine->Decode(packet);
            if (m_bufferedItem) {
                break;
            }
            if (!packet) {
                QUODRIN_TRACE(1, kStreamDecoderBaseImplSource) << "  Decoder: pos=EOF";
                return true;
            }
        }
        const std::int64_t timeStamp = m_bufferedItem->GetTimeStamp();
        const bool landed = timeStamp != kNoTime && StartsNoLaterThan(timeStamp, m_seekTarget, 100);
        QUODRIN_TRACE(4001, kStreamDecoderBaseImplSource)
            << "  Decoder (buffered data): pos=" << timeStamp << " < (" << m_seekTarget << ") => " << (landed ? 1 : 0)
            << "\n";
        return landed;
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
        m_expectedTime = kNoTime;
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
            if (m_bufferedItem) {
                return Deliver();
            }
            const auto packet = this->GetParentStream()->ReadPacket();
            const auto start = std::chrono::steady_clock::now();
            m_bufferedItem = m_engine->Decode(packet);
            if (m_bufferedItem && m_fastSeek) {
                RewriteEarlyTimeStamp(*m_bufferedItem);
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
        m_seekTarget = position;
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
        const std::int64_t reference = m_expectedTime != kNoTime ? m_expectedTime : m_seekTarget;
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
        if (timeStamp != kNoTime && duration != kNoTime) {
            m_expectedTime = timeStamp + duration;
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

    std::unique_ptr<Engine> m_engine;
    std::int64_t m_seekTarget = 0;
    bool m_fastSeek = false;
    std::int64_t m_expectedTime = kNoTime;
    ItemPtr m_bufferedItem;
    std::int64_t m_decodeTime = 0;
    std::int64_t m_deliveredCount = 0;
};

} // namespace Korvel::Proc::Codec
