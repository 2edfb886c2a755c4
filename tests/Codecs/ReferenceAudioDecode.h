#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// A plain libavcodec decode of a file's first audio stream, the source of expected block times
// and contents: no synchronizer, no resampler, frames as FFmpeg stamps them.
namespace QuodrinTest {

struct ReferenceFrame {
    std::int64_t time = 0; // microseconds, counted from the stream's start time as the packet source does
    int samples = 0;
    std::string bytes; // the samples interleaved, in the frame's own sample format
};

struct ReferenceOptions {
    std::string threads = "1";
    // Seek with AVSEEK_FLAG_BACKWARD to this packet time (microseconds from the start), flush,
    // and decode from the packet there on; INT64_MIN: decode from the start.
    std::int64_t seekToPacket = std::numeric_limits<std::int64_t>::min();
    // May change a packet, by its index in the file, before it is sent.
    std::function<void(std::size_t, AVPacket&)> change;
};

// The samples of a frame interleaved, whatever its planarity.
inline std::string InterleavedBytes(const AVFrame& frame)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int bytes = av_get_bytes_per_sample(format);
    const int channels = frame.ch_layout.nb_channels;
    std::string out;
    if (av_sample_fmt_is_planar(format) == 0) {
        out.assign(reinterpret_cast<const char*>(frame.extended_data[0]),
                   static_cast<std::size_t>(bytes) * channels * frame.nb_samples);
        return out;
    }
    out.reserve(static_cast<std::size_t>(bytes) * channels * frame.nb_samples);
    for (int i = 0; i < frame.nb_samples; ++i) {
        for (int channel = 0; channel < channels; ++channel) {
            out.append(reinterpret_cast<const char*>(frame.extended_data[channel]) + i * bytes, bytes);
        }
    }
    return out;
}

inline std::vector<ReferenceFrame> ReferenceDecode(const std::string& path, const ReferenceOptions& options = {})
{
    std::vector<ReferenceFrame> frames;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        avformat_close_input(&format);
        return frames;
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVStream* stream = format->streams[index];
    const AVRational timeBase = stream->time_base;
    const AVRational microseconds{1, 1000000};
    const std::int64_t start =
        stream->start_time != AV_NOPTS_VALUE ? av_rescale_q(stream->start_time, timeBase, microseconds) : 0;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    context->pkt_timebase = timeBase;
    AVDictionary* dictionary = nullptr;
    av_dict_set(&dictionary, "threads", options.threads.c_str(), 0);
    if (avcodec_open2(context, codec, &dictionary) < 0) {
        ADD_FAILURE() << "cannot open the decoder of " << path;
    }
    av_dict_free(&dictionary);

    std::int64_t firstPts = std::numeric_limits<std::int64_t>::min();
    if (options.seekToPacket != std::numeric_limits<std::int64_t>::min()) {
        firstPts = av_rescale_q(options.seekToPacket + start, microseconds, timeBase);
        EXPECT_GE(av_seek_frame(format, index, firstPts, AVSEEK_FLAG_BACKWARD), 0);
        avcodec_flush_buffers(context);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto receive = [&] {
        // A decode that keeps going: a failed frame costs that frame only.
        for (int result = 0; result != AVERROR(EAGAIN) && result != AVERROR_EOF;) {
            result = avcodec_receive_frame(context, frame);
            if (result >= 0) {
                frames.push_back({av_rescale_q(frame->pts, timeBase, microseconds) - start, frame->nb_samples,
                                  InterleavedBytes(*frame)});
                av_frame_unref(frame);
            }
        }
    };
    for (std::size_t packets = 0; av_read_frame(format, packet) >= 0; av_packet_unref(packet)) {
        if (packet->stream_index != index) {
            continue;
        }
        const std::size_t packetIndex = packets++;
        if (packet->pts != AV_NOPTS_VALUE && packet->pts < firstPts) {
            continue;
        }
        if (options.change) {
            options.change(packetIndex, *packet);
        }
        if (avcodec_send_packet(context, packet) >= 0) {
            receive();
        }
    }
    avcodec_send_packet(context, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return frames;
}

} // namespace QuodrinTest
