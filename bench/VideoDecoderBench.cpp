// Decoding a 1080p H.264 clip through the video decoder stream over the file packet source,
// against a raw libavformat/libavcodec loop on the same FFmpeg build with the same thread
// setting. The clip is made with Debian's ffmpeg (libx264) when the benchmark starts.

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>
#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>

#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

constexpr const char* kEncoder = "/usr/bin/ffmpeg";

// Made once per run; empty when the encoder is missing.
const std::string& Clip()
{
    // The lambda runs at the first call and its result stays for the whole process. The process id
    // in the file name keeps two benchmark runs at the same time from writing over each other's
    // clip.
    static const std::string path = [] {
        const std::string file =
            (std::filesystem::temp_directory_path() / ("quodrin_bench_1080p_" + std::to_string(::getpid()) + ".mp4"))
                .string();
        // 25 frames a second for 8 seconds make 200 frames, with a key frame at least every 50.
        // With -bf 2 the frames are stored in another order than they are shown, so a decoder
        // holds some back.
        const std::string command =
            std::string(kEncoder) +
            " -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=8 "
            "-pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 23 -g 50 -bf 2 '" +
            file + "'";
        // A missing encoder and a failed encode both give a non-zero status, and the empty path is
        // how HaveClip learns of it.
        if (std::system(command.c_str()) != 0) {
            return std::string();
        }
        std::atexit([] { std::filesystem::remove(Clip()); });
        return file;
    }();
    return path;
}

// The plain loop an application would write: read, send, receive until the end.
std::int64_t DecodeRaw(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(context, parameters);
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "threads", "auto", 0);
    avcodec_open2(context, codec, &options);
    av_dict_free(&options);

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t frames = 0;
    // Takes out frames until libavcodec asks for more input or reports the end. Running it after
    // each packet empties the decoder, so that the next send is not refused.
    const auto receive = [&] {
        while (avcodec_receive_frame(context, frame) >= 0) {
            ++frames;
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(context, packet);
            receive();
        }
        av_packet_unref(packet);
    }
    // A null packet starts draining: frames held back for reordering or by decoder threads come
    // out only after it. Without this and the receive that follows, the count would fall short of
    // the clip's 200.
    avcodec_send_packet(context, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return frames;
}

// Item by item through the decoder stream.
std::int64_t DecodeThroughStream(const std::string& path)
{
    // Opening the file and the codec is part of each pass here, as it is in DecodeRaw, so the two
    // timings cover the same kind of work.
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    std::unique_ptr<Codec::DecoderInternalVideo> engine =
        std::make_unique<Codec::DecoderFFMPEGVideo>(StandIns::EffectFactory::Create());
    const auto stream = Codec::StreamDecoderVideo::Create(source, engine, {ImplNames::FFMPEG});
    std::int64_t frames = 0;
    while (const auto frame = stream->Read()) {
        benchmark::DoNotOptimize(frame->GetAVFrame()->data[0]);
        ++frames;
    }
    return frames;
}

// Each benchmark calls this before its timing loop, so making the clip does not count as decoding
// time. On false the error is already set on the state, and the caller has to return.
bool HaveClip(benchmark::State& state)
{
    if (Clip().empty()) {
        state.SkipWithError("no 1080p clip: Debian's ffmpeg with libx264 is needed at /usr/bin/ffmpeg");
        return false;
    }
    return true;
}

void BM_VideoDecodeRawLoop(benchmark::State& state)
{
    if (!HaveClip(state)) {
        return;
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        frames += DecodeRaw(Clip());
    }
    // kIsRate divides the frame total by the measured time. With UseRealTime that is wall time;
    // the CPU time of the calling thread would leave out the work of decoder threads.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_VideoDecodeStream(benchmark::State& state)
{
    if (!HaveClip(state)) {
        return;
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        frames += DecodeThroughStream(Clip());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Both in alternation within one run. Each iteration decodes the clip once each way and gives
// one ratio; the median of those ratios is reported, which a busy machine disturbs least.
void BM_VideoDecodeStreamVersusRaw(benchmark::State& state)
{
    // Returning here also keeps the median below from indexing an empty vector.
    if (!HaveClip(state)) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> rawTime{0};
    std::chrono::duration<double> streamTime{0};
    std::int64_t rawFrames = 0;
    std::int64_t streamFrames = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        // Alternate which one goes first, so that neither always finds the caches warm.
        const bool rawFirst = ratios.size() % 2 == 0;
        std::chrono::duration<double> raw{0};
        std::chrono::duration<double> stream{0};
        std::int64_t rawCount = 0;
        std::int64_t streamCount = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = Clock::now();
            // With rawFirst true, pass 0 takes the raw branch and pass 1 the stream branch; with
            // rawFirst false the comparison swaps them. Either way each runs once per iteration.
            if ((pass == 0) == rawFirst) {
                rawCount = DecodeRaw(Clip());
                raw = Clock::now() - start;
            } else {
                streamCount = DecodeThroughStream(Clip());
                stream = Clock::now() - start;
            }
        }
        rawTime += raw;
        streamTime += stream;
        rawFrames += rawCount;
        streamFrames += streamCount;
        // Stream speed over raw speed, so below 1 the stream is slower. For 200 frames in 1.0 s
        // raw and 1.25 s through the stream this is 160 / 200 = 0.8.
        ratios.push_back((static_cast<double>(streamCount) / stream.count()) /
                         (static_cast<double>(rawCount) / raw.count()));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["raw_fps"] = static_cast<double>(rawFrames) / rawTime.count();
    state.counters["stream_fps"] = static_cast<double>(streamFrames) / streamTime.count();
    // Needs the sort above. An even count takes the upper of the two middle values: 4 ratios give
    // index 2, the third smallest.
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_of_totals"] = state.counters["stream_fps"] / state.counters["raw_fps"];
    // The speeds compare like with like only if both ways delivered the same number of frames, so
    // read the ratios together with this.
    state.counters["frames_equal"] = rawFrames == streamFrames ? 1 : 0;
}

} // namespace

BENCHMARK(BM_VideoDecodeRawLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VideoDecodeStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VideoDecodeStreamVersusRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
