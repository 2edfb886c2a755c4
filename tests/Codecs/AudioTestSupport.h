#pragma once

#include "Codecs/ForwardingRawStream.h"
#include "Support/ExternalTools.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Streams.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace QuodrinTest {

// One decoded frame as ffprobe -show_frames reports it.
struct ProbedFrame {
    double ptsTime = 0;
    std::int64_t samples = 0;
};

// ffprobe -show_frames of the first audio stream, and the stream's start time (0 when none).
struct ProbedAudio {
    std::vector<ProbedFrame> frames;
    double startTime = 0;
    std::int64_t TotalSamples() const
    {
        std::int64_t total = 0;
        for (const auto& frame : frames) {
            total += frame.samples;
        }
        return total;
    }
};

inline ProbedAudio ProbeAudioFrames(const std::string& path)
{
    ProbedAudio probed;
    const std::string tool = "'" + FFmpegTool("ffprobe") + "' -v error -select_streams a:0 ";
    const std::string start =
        RunCommand(tool + "-show_entries stream=start_time -of default=nw=1:nk=1 '" + path + "'");
    if (start.rfind("N/A", 0) != 0 && !start.empty()) {
        probed.startTime = std::stod(start);
    }
    std::istringstream lines(
        RunCommand(tool + "-show_frames -show_entries frame=pts_time,nb_samples -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        // csv keeps the order of the section's fields: pts_time, nb_samples.
        const auto comma = line.find(',');
        probed.frames.push_back({std::stod(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
    }
    return probed;
}

// The whole file decoded by the ffmpeg tool as interleaved 32-bit floats.
inline std::vector<float> FFmpegDecodeFloat(const std::string& path)
{
    const std::string bytes =
        RunCommand("'" + FFmpegTool("ffmpeg") + "' -v error -nostdin -i '" + path + "' -map 0:a:0 -f f32le -");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Appends a planar or packed float block to an interleaved sample list.
inline void AppendInterleaved(const AVFrame& frame, std::vector<float>& samples)
{
    const int channels = frame.ch_layout.nb_channels;
    if (frame.format == AV_SAMPLE_FMT_FLTP) {
        for (int i = 0; i < frame.nb_samples; ++i) {
            for (int channel = 0; channel < channels; ++channel) {
                samples.push_back(reinterpret_cast<const float*>(frame.extended_data[channel])[i]);
            }
        }
    } else if (frame.format == AV_SAMPLE_FMT_FLT) {
        const auto* data = reinterpret_cast<const float*>(frame.extended_data[0]);
        samples.insert(samples.end(), data, data + static_cast<std::ptrdiff_t>(frame.nb_samples) * channels);
    } else if (frame.format == AV_SAMPLE_FMT_S16) {
        // As the ffmpeg tool converts: exact in float.
        const auto* data = reinterpret_cast<const std::int16_t*>(frame.extended_data[0]);
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(frame.nb_samples) * channels; ++i) {
            samples.push_back(static_cast<float>(data[i]) * (1.0F / 32768));
        }
    } else {
        ADD_FAILURE() << "unexpected sample format " << frame.format;
    }
}

// The decoder stream of the FFmpeg audio engine over a packet source.
inline boost::intrusive_ptr<Korvel::Proc::IStreamAudio> OpenAudioStream(
    const boost::intrusive_ptr<Korvel::Proc::IStreamRaw>& source)
{
    using namespace Korvel::Proc;
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine =
        std::make_unique<Codec::DecoderFFMPEGAudio>(StandIns::EffectFactory::Create());
    return Codec::StreamDecoderAudio::Create(source, engine, {ImplNames::FFMPEG});
}

inline std::vector<boost::intrusive_ptr<Korvel::Proc::IDataAudio>> ReadAll(Korvel::Proc::IStreamAudio& stream)
{
    std::vector<boost::intrusive_ptr<Korvel::Proc::IDataAudio>> blocks;
    while (auto block = stream.Read()) {
        blocks.push_back(block);
    }
    return blocks;
}

// A raw stream over another that lets a test rewrite or drop packets on their way up.
class PacketFilterStream final : public ForwardingRawStream {
public:
    // Returns the packet to hand on (possibly changed), or null to skip it.
    using Filter = std::function<PacketPtr(PacketPtr)>;

    PacketFilterStream(boost::intrusive_ptr<Korvel::Proc::IStreamRaw> source, Filter filter)
        : ForwardingRawStream(std::move(source)), m_filter(std::move(filter))
    {
    }

    PacketPtr ReadPacket() override
    {
        for (;;) {
            PacketPtr packet = m_source->ReadPacket();
            if (!packet) {
                return nullptr;
            }
            if (PacketPtr kept = m_filter(packet)) {
                return kept;
            }
        }
    }
    void Seek(std::int64_t position, boost::intrusive_ptr<Korvel::Proc::IStream> initiator) override
    {
        if (beforeSeek) {
            beforeSeek();
        }
        m_source->Seek(position, std::move(initiator));
    }
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> GetFormatCodecBase() const override
    {
        return format ? format : m_source->GetFormatCodecBase();
    }

    // Runs before every seek is passed on; may throw.
    std::function<void()> beforeSeek;
    // When set, the description handed up instead of the source's.
    boost::intrusive_ptr<const Korvel::Conf::IFormatCodec> format;

private:
    Filter m_filter;
};

} // namespace QuodrinTest
