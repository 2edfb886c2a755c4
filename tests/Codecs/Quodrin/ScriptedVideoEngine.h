#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>

#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/Effects.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace QuodrinVideoTest {

inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// A frame that carries times, an interlace mode and a label naming where it was made.
class ScriptedFrame final : public Korvel::RefCountedObject<Korvel::Proc::IDataVideo> {
public:
    ScriptedFrame(std::int64_t timeStamp, std::uint32_t interlaceMode, std::string madeBy = "decoder")
        : label(std::move(madeBy)), m_timeStamp(timeStamp), m_interlaceMode(interlaceMode)
    {
    }

    std::int64_t GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) override { m_timeStamp = timeStamp; }
    std::int64_t GetDuration() const override { return m_duration; }
    void SetDuration(std::int64_t duration) override { m_duration = duration; }
    std::uint32_t GetInterlaceMode() const override { return m_interlaceMode; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    boost::intrusive_ptr<Korvel::Proc::IDataVideo> CloneData(bool) const override
    {
        boost::intrusive_ptr<ScriptedFrame> copy = new ScriptedFrame(m_timeStamp, m_interlaceMode, label + " copy");
        copy->SetDuration(m_duration);
        return copy;
    }

    std::string label;

private:
    std::int64_t m_timeStamp;
    std::int64_t m_duration = kNoTime;
    std::uint32_t m_interlaceMode;
};

struct FrameScript {
    std::int64_t timeStamp;
    std::uint32_t interlaceMode = 0;
    std::int64_t duration = kNoTime;
};

// A video engine whose decoder is a script: each packet (by time stamp) queues frames, and each
// call hands out at most one queued frame; a null packet drains the queue. Without a script
// entry a packet yields one progressive frame at its own time stamp when framesFromPackets is
// set, else nothing.
class ScriptedVideoEngine : public Korvel::Proc::Codec::DecoderInternalVideo {
public:
    using DecoderInternalVideo::DecoderInternalVideo;
    using DecoderInternalVideo::EnableFrameUploader;
    using DecoderInternalVideo::PostProcessFrame;

    std::map<std::int64_t, std::vector<FrameScript>> script;
    bool framesFromPackets = false;
    bool openResult = true;
    int openInternalCalls = 0;
    // Written into the output format unless the input's colour space is kept, as the FFmpeg
    // engine keeps it.
    Korvel::Conf::ColorSpace outputColorSpace{1, 1, 1};
    bool keepInputColorSpace = false;
    bool* destroyed = nullptr;
    std::string implNameOverride;
    // Time stamps and flags of the packets that reached the decoder.
    std::vector<std::int64_t> decodedPackets;
    std::vector<std::uint32_t> decodedFlags;
    std::deque<FrameScript> queue;

    ~ScriptedVideoEngine() override
    {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

    bool OpenInternal() override
    {
        ++openInternalCalls;
        return openResult;
    }
    void UpdateFormatCodec(const boost::intrusive_ptr<Korvel::Conf::IFormatCodecVideo>& format) override
    {
        if (!keepInputColorSpace) {
            format->SetColorSpace(outputColorSpace);
        }
    }
    std::string GetImplName() override
    {
        return implNameOverride.empty() ? DecoderInternalVideo::GetImplName() : implNameOverride;
    }
    boost::intrusive_ptr<Korvel::Proc::IDataVideo>
    DecodeInternal(const boost::intrusive_ptr<Korvel::Proc::IDataPacket>& packet) override
    {
        if (packet) {
            decodedPackets.push_back(packet->GetTimeStamp());
            decodedFlags.push_back(packet->GetFlags());
            if (const auto found = script.find(packet->GetTimeStamp()); found != script.end()) {
                queue.insert(queue.end(), found->second.begin(), found->second.end());
            } else if (framesFromPackets) {
                queue.push_back({packet->GetTimeStamp()});
            }
        }
        if (queue.empty()) {
            return nullptr;
        }
        const FrameScript next = queue.front();
        queue.pop_front();
        boost::intrusive_ptr<ScriptedFrame> frame = new ScriptedFrame(next.timeStamp, next.interlaceMode);
        frame->SetDuration(next.duration);
        return frame;
    }
};

inline boost::intrusive_ptr<Korvel::Proc::IDataPacket> MakePacket(std::int64_t timeStamp, std::uint32_t flags = 0)
{
    return Korvel::Media::DataPacketFF::Create(av_packet_alloc(), Korvel::MediaType::Video, timeStamp, timeStamp,
                                               40000, flags);
}

// Stands in for the host's deinterlacer: holds back its first input after creation or reset
// (unless answersFirst), clears the frame on the calls listed in clearOnCalls (counted from 1),
// and otherwise answers with a new progressive frame stamped with the input's own times, which
// the engine must replace.
class RecordingDeinterlacer final : public Korvel::RefCountedObject<Korvel::Proc::IOneInputEffectVideo> {
public:
    bool answersFirst = false;
    std::set<int> clearOnCalls;
    int calls = 0;
    int resets = 0;

    void ResetEffect() override
    {
        ++resets;
        m_sinceReset = 0;
    }
    void Process(boost::intrusive_ptr<Korvel::Proc::IDataVideo>& data) override
    {
        ++calls;
        ++m_sinceReset;
        if ((m_sinceReset == 1 && !answersFirst) || clearOnCalls.count(calls) != 0) {
            data.reset();
            return;
        }
        boost::intrusive_ptr<ScriptedFrame> output = new ScriptedFrame(data->GetTimeStamp(), 0, "deinterlacer");
        output->SetDuration(data->GetDuration());
        data = output;
    }

private:
    int m_sinceReset = 0;
};

class RecordingUploader final : public Korvel::RefCountedObject<Korvel::Proc::IFrameUploaderVideo> {
public:
    std::vector<std::string> labels;

    void ResetEffect() override {}
    void Process(boost::intrusive_ptr<Korvel::Proc::IDataVideo>& data) override
    {
        labels.push_back(static_cast<ScriptedFrame&>(*data).label);
    }
    std::vector<Korvel::PixFmt> GetCandidatePixelFormats() override { return {}; }
    void AdjustFormatCodec(boost::intrusive_ptr<Korvel::Conf::IFormatCodecVideo>&) override {}
};

// An effect of the wrong class where an uploader is asked for.
class PlainVideoEffect final : public Korvel::RefCountedObject<Korvel::Proc::IOneInputEffectVideo> {
public:
    void ResetEffect() override {}
    void Process(boost::intrusive_ptr<Korvel::Proc::IDataVideo>&) override {}
};

} // namespace QuodrinVideoTest
