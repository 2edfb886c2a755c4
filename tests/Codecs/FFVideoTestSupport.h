/*
 * Provides both sides of a comparison: what FFmpeg's own tools report about a file, and what an
 * engine delivers for it. ProbeFrames and FrameMd5s run the tools and parse their text output,
 * while DecodeAll feeds a source through an engine and records each frame with Describe. The
 * picture hashes can be compared because both sides hash the picture packed without line padding.
 * An engine has to be opened before it is passed to DecodeAll.
 */
#pragma once

#include "Support/ExternalTools.h"
#include "Support/Md5Hex.h"

#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>

#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Shared by the FFmpeg video engine tests: fixtures, ffprobe and framemd5 of the FFmpeg build,
// and a decode loop over the file packet source.
namespace Korvel::Proc::Codec::Testing {

using QuodrinTest::DataPath;
using QuodrinTest::FFmpegTool;
using QuodrinTest::RunCommand;

// Returns the value of one key in a line of fields such as "time_base=1/25|start_pts=0"; asking
// for "start_pts" gives "0". The equals sign is part of the match, so "time" does not find
// "time_base". A missing key and an empty value both give an empty string.
inline std::string Field(const std::string& line, const std::string& key)
{
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
        if (field.rfind(key + "=", 0) == 0) {
            return field.substr(key.size() + 1);
        }
    }
    return {};
}

struct ProbedFrame {
    std::int64_t time;     // microseconds from the stream's start, as the packet source counts
    std::int64_t duration; // microseconds
};

// ffprobe -show_frames of the first video stream, rescaled to microseconds the way the packet
// source rescales packet times (from the stream's start time).
inline std::vector<ProbedFrame> ProbeFrames(const std::string& path)
{
    const std::string probe = "'" + std::string(QUODRIN_FFPROBE) + "' -v error -select_streams v:0 ";
    const std::string stream =
        RunCommand(probe + "-show_entries stream=time_base,start_pts -of compact=p=0 '" + path + "'");
    const std::string timeBase = Field(stream.substr(0, stream.find('\n')), "time_base");
    const auto slash = timeBase.find('/');
    // Splits text such as "1/12800" into numerator and denominator. Without a video stream the
    // text is empty and std::stoi throws.
    const AVRational base{std::stoi(timeBase.substr(0, slash)), std::stoi(timeBase.substr(slash + 1))};
    const std::string startText = Field(stream.substr(0, stream.find('\n')), "start_pts");
    // A stream that reports no start time counts as starting at zero.
    const std::int64_t start =
        startText.empty() || startText == "N/A" ? 0 : av_rescale_q(std::stoll(startText), base, AV_TIME_BASE_Q);

    std::vector<ProbedFrame> frames;
    std::istringstream lines(
        RunCommand(probe + "-show_entries frame=best_effort_timestamp,duration -of compact=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::string time = Field(line, "best_effort_timestamp");
        if (time.empty()) {
            continue;
        }
        const std::string duration = Field(line, "duration");
        // Time and start are each rounded to microseconds before the subtraction, which can differ
        // by one from rescaling their difference. With a time base of 1/90000 and a start of 1,
        // timestamp 5 gives 56 - 11 = 45, while the difference of 4 would give 44. An unknown
        // duration becomes 0.
        frames.push_back({av_rescale_q(std::stoll(time), base, AV_TIME_BASE_Q) - start,
                          duration.empty() || duration == "N/A"
                              ? 0
                              : av_rescale_q(std::stoll(duration), base, AV_TIME_BASE_Q)});
    }
    return frames;
}

// The MD5 of every frame as `ffmpeg -f framemd5` prints it (packed picture, no conversion).
inline std::vector<std::string> FrameMd5s(const std::string& path, const std::string& filters = {})
{
    // Passthrough keeps ffmpeg from duplicating or dropping frames to hold a constant rate, so the
    // list has one entry for each frame that comes out of the decoder or the filters.
    const std::string command = "'" + FFmpegTool("ffmpeg") + "' -v error -nostdin -i '" + path +
                                "' -map 0:v:0 -fps_mode passthrough " + (filters.empty() ? "" : "-vf " + filters + " ") +
                                "-f framemd5 -";
    std::vector<std::string> md5s;
    std::istringstream lines(RunCommand(command));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with '#' are the header of the framemd5 output.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The hash is the last comma-separated column, padded with spaces on the left that the
        // next line removes.
        md5s.push_back(line.substr(line.rfind(',') + 1));
        md5s.back().erase(0, md5s.back().find_first_not_of(' '));
    }
    return md5s;
}

inline std::string PictureMd5(const AVFrame& frame)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // An alignment of 1 leaves out the padding at the end of the lines, whose bytes are not part
    // of the picture and would make equal pictures hash differently.
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    if (size <= 0) {
        // This text can never equal a real digest, so a frame with an unusable format or size
        // fails a comparison without ending the test run.
        return "invalid";
    }
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
    return QuodrinTest::Md5Hex(packed.data(), packed.size());
}

inline boost::intrusive_ptr<StandIns::EffectFactory> DefaultEffects()
{
    return StandIns::EffectFactory::Create();
}

// Gives tests the engine's protected state.
class InspectableFFVideo : public DecoderFFMPEGVideo {
public:
    using DecoderFFMPEGVideo::DecoderFFMPEGVideo;
    using DecoderFFMPEGVideo::m_colorSpace;
    using DecoderFFMPEGVideo::m_context;
    using DecoderFFMPEGVideo::m_decoderPixelFormat;
    using DecoderFFMPEGVideo::m_output;
    using DecoderFFMPEGVideo::m_outputPixelFormat;
    using DecoderFFMPEGVideo::m_settings;
    using DecoderFFMPEGVideo::m_swsContext;
};

// Holds plain values and a hash, so the frame itself can be released as soon as it has been
// described.
struct DecodedFrame {
    std::int64_t time;
    std::int64_t duration;
    std::uint32_t interlaceMode;
    AVPixelFormat format;
    std::string md5;
};

inline DecodedFrame Describe(const IDataVideo& frame)
{
    const AVFrame& picture = *frame.GetAVFrame();
    return {frame.GetTimeStamp(), frame.GetDuration(), frame.GetInterlaceMode(),
            static_cast<AVPixelFormat>(picture.format), PictureMd5(picture)};
}

// Every packet of the source through the engine, then the drain.
inline std::vector<DecodedFrame> DecodeAll(DecoderInternalVideo& engine, IStreamRaw& source)
{
    std::vector<DecodedFrame> frames;
    while (const boost::intrusive_ptr<IDataPacket> packet = source.ReadPacket()) {
        // A packet may yield no frame, because decoders hold pictures back for reordering. At most
        // one frame is taken per packet, and the drain below collects what is left.
        if (const auto frame = engine.Decode(packet)) {
            frames.push_back(Describe(*frame));
        }
    }
    // A null packet stands for the end of the input. It is repeated until the engine returns no
    // frame, since each call delivers just one.
    while (const auto frame = engine.Decode(nullptr)) {
        frames.push_back(Describe(*frame));
    }
    return frames;
}

inline boost::intrusive_ptr<const Conf::IFormatCodecVideo> VideoFormat(const Media::FileRawStream& source)
{
    return source.GetFormatCodecVideo();
}

} // namespace Korvel::Proc::Codec::Testing
