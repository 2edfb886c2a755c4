/*
 * Decodes small audio files twice, through the engine's stream and through plain libavcodec, and
 * compares block times, sample counts and sample bytes. Packets run from the file source, in some
 * tests through a filter that watches, shifts or damages them, into a decoder stream that is read
 * to its end. ExpectBlocksEqual lines up a run of blocks with a run of reference frames, each from
 * an index of its own, so a test can step over blocks that have no counterpart. Times are in
 * microseconds. The filters capture locals by reference, so those must outlive the reading.
 */
#include "Codecs/AudioTestSupport.h"
#include "Codecs/ReferenceAudioDecode.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Block times and contents against a plain libavcodec decode, where the engine's timing has
// to follow the decoder: after seeks, around holes under frame threads, on damage at the end.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Proc::Codec::DecoderFFMPEGAudio;
using Korvel::Proc::Codec::StreamDecoderAudio;
using QuodrinTest::DataPath;
using QuodrinTest::PacketFilterStream;
using QuodrinTest::ReadAll;
using QuodrinTest::ReferenceFrame;

// Stands for no packet seen yet. Zero would not do, since a packet can really start at time 0.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// The engine with a forced number of decoder threads.
class ThreadedEngine : public DecoderFFMPEGAudio {
public:
    explicit ThreadedEngine(int threads) : DecoderFFMPEGAudio(StandIns::EffectFactory::Create())
    {
        m_threads = std::to_string(threads);
    }
};

// A thread count of 0 leaves the engine's own setting alone; a positive one picks the subclass
// that overrides it.
boost::intrusive_ptr<IStreamAudio> OpenStream(const boost::intrusive_ptr<IStreamRaw>& source, int threads = 0)
{
    std::unique_ptr<Codec::DecoderInternal<IStreamAudio>> engine =
        threads > 0 ? std::make_unique<ThreadedEngine>(threads)
                    : std::make_unique<DecoderFFMPEGAudio>(StandIns::EffectFactory::Create());
    return StreamDecoderAudio::Create(source, engine, {ImplNames::FFMPEG});
}

boost::intrusive_ptr<PacketFilterStream> Filtered(const std::string& path, PacketFilterStream::Filter filter)
{
    return new PacketFilterStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO), std::move(filter));
}

// Times within the microsecond that whole-microsecond frame times round to; contents exact.
void ExpectBlocksEqual(const std::vector<boost::intrusive_ptr<IDataAudio>>& blocks, std::size_t firstBlock,
                       const std::vector<ReferenceFrame>& frames, std::size_t firstFrame, std::size_t count,
                       std::int64_t shift = 0)
{
    // These two stop the helper before an index runs past either list. An ASSERT returns from this
    // function alone, so the calling test goes on after a failure here.
    ASSERT_GE(blocks.size(), firstBlock + count);
    ASSERT_GE(frames.size(), firstFrame + count);
    for (std::size_t i = 0; i < count; ++i) {
        const IDataAudio& block = *blocks[firstBlock + i];
        const ReferenceFrame& frame = frames[firstFrame + i];
        // shift is added to the reference time, for blocks behind a hole that the reference decode
        // knows nothing of: with 1000000, a frame at 2560000 is expected at 3560000.
        EXPECT_NEAR(block.GetTimeStamp(), frame.time + shift, 1) << "block " << firstBlock + i;
        EXPECT_EQ(block.GetAVFrame()->nb_samples, frame.samples) << "block " << firstBlock + i;
        EXPECT_TRUE(QuodrinTest::InterleavedBytes(*block.GetAVFrame()) == frame.bytes)
            << "block " << firstBlock + i << " holds other samples";
    }
}

class WholeFile : public ::testing::TestWithParam<const char*> {};

// Layouts beyond stereo, one that FFmpeg has no name for among them, and Opus from the start.
TEST_P(WholeFile, BlocksEqualAReferenceDecode)
{
    const std::string path = DataPath(GetParam());
    std::vector<boost::intrusive_ptr<IDataAudio>> blocks;
    ASSERT_NO_THROW(blocks = ReadAll(*OpenStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO))));
    const auto frames = QuodrinTest::ReferenceDecode(path);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(blocks.size(), frames.size());
    // A wrong count is reported above without ending the test; the smaller size then limits the
    // comparison to what both sides have.
    ExpectBlocksEqual(blocks, 0, frames, 0, std::min(blocks.size(), frames.size()));
    if (!blocks.empty()) {
        // The channel count comes from the ffprobe program, as a second opinion besides the
        // reference decode. std::stoi stops at the line end after the number.
        EXPECT_EQ(blocks[0]->GetAVFrame()->ch_layout.nb_channels, std::stoi(QuodrinTest::RunCommand(
                                                                        "'" + QuodrinTest::FFmpegTool("ffprobe") +
                                                                        "' -v error -select_streams a:0 -show_entries "
                                                                        "stream=channels -of csv=p=0 '" +
                                                                        path + "'")));
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, WholeFile,
                         ::testing::Values("pcm_9ch_8000.wav", "aac_51_48000.m4a", "opus_stereo_48000.opus"),
                         [](const auto& param) {
                             // googletest wants letters, digits and underscores in these names, so
                             // the dot has to go: pcm_9ch_8000.wav becomes pcm_9ch_8000_wav.
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

struct SeekCase {
    const char* file;
    std::int64_t position;
    bool preroll; // MP3: the stream decodes from earlier, so its blocks are a straight decode's
};

class SeekTiming : public ::testing::TestWithParam<SeekCase> {};

// Each block after a seek holds the samples that a plain decode stamps with the block's time.
TEST_P(SeekTiming, BlocksEqualAReferenceDecode)
{
    const SeekCase& c = GetParam();
    const std::string path = DataPath(c.file);
    // Time of the first packet read after the seek, which is where the reference decode has to
    // start to reach the same decoder state.
    std::int64_t firstPacket = kNoTime;
    bool sought = false;
    const auto source = Filtered(path, [&](PacketFilterStream::PacketPtr packet) {
        if (sought && firstPacket == kNoTime) {
            firstPacket = packet->GetTimeStamp();
        }
        return packet;
    });
    source->beforeSeek = [&] { sought = true; };
    const auto stream = OpenStream(source);
    stream->Seek(c.position, nullptr);
    stream->PrepareAfterSeek();
    const auto blocks = ReadAll(*stream);
    ASSERT_FALSE(blocks.empty());
    ASSERT_NE(firstPacket, kNoTime);

    QuodrinTest::ReferenceOptions options;
    if (!c.preroll) {
        options.seekToPacket = firstPacket;
    }
    const auto frames = QuodrinTest::ReferenceDecode(path, options);
    // The stream hands out first the block that reaches past the position.
    std::size_t first = 0;
    // Skips the frames that end at or before the position. A frame of 1152 samples at 44100 Hz
    // lasts 26122 µs: for position 500000, one that starts at 470000 ends at 496122 and is
    // skipped, while one that starts at 480000 ends at 506122 and is the first to compare.
    while (first < frames.size() &&
           frames[first].time + av_rescale(frames[first].samples, 1000000, blocks[0]->GetSampleInfo().sampleRate) <=
               c.position) {
        ++first;
    }
    ASSERT_LT(first, frames.size());
    EXPECT_EQ(blocks.size(), frames.size() - first);
    ExpectBlocksEqual(blocks, 0, frames, first, std::min(blocks.size(), frames.size() - first));
}

INSTANTIATE_TEST_SUITE_P(
    Audio, SeekTiming,
    ::testing::Values(SeekCase{"opus_stereo_48000.opus", 0, false}, SeekCase{"opus_stereo_48000.opus", 500000, false},
                      SeekCase{"opus_stereo_48000.opus", 1000000, false},
                      SeekCase{"aac_lc_stereo_44100.m4a", 0, false}, SeekCase{"aac_lc_stereo_44100.m4a", 300000, false},
                      SeekCase{"aac_lc_stereo_44100.m4a", 700000, false}, SeekCase{"mp3_stereo_44100.mp3", 0, true},
                      SeekCase{"mp3_stereo_44100.mp3", 500000, true}, SeekCase{"mp3_stereo_44100.mp3", 1000000, true},
                      SeekCase{"flac_mono_8000_short_frames.flac", 0, false},
                      SeekCase{"flac_mono_8000_short_frames.flac", 1500000, false},
                      SeekCase{"flac_mono_8000_short_frames.flac", 3000000, false}),
    [](const auto& param) {
        // The position is part of the name because each file occurs with several, and names must
        // be unique: opus_stereo_48000_opus_500000.
        std::string name = std::string(param.param.file) + "_" + std::to_string(param.param.position);
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

class ThreadedHole : public ::testing::TestWithParam<int> {};

// A hole of one second after packet 20 of a frame-threaded FLAC: whatever the decoder holds
// back, the silence sits between the blocks of packets 19 and 20, and every block keeps its time.
TEST_P(ThreadedHole, SilenceSitsWhereTheHoleIs)
{
    constexpr std::size_t kHoleAfter = 20;
    constexpr std::int64_t kHole = 1000000;
    const std::string path = DataPath("flac_mono_8000_short_frames.flac");
    std::size_t index = 0;
    const auto source = Filtered(path, [&](PacketFilterStream::PacketPtr packet) {
        // The index is compared before it is raised: packets 0 to 19 keep their times, packet 20
        // and those after it move by one second.
        if (index++ >= kHoleAfter) {
            packet->SetTimeStamp(packet->GetTimeStamp() + kHole);
        }
        return packet;
    });
    const auto blocks = ReadAll(*OpenStream(source, GetParam()));
    const auto frames = QuodrinTest::ReferenceDecode(path);
    ASSERT_EQ(blocks.size(), frames.size() + 1);
    ExpectBlocksEqual(blocks, 0, frames, 0, kHoleAfter);
    const IDataAudio& silence = *blocks[kHoleAfter];
    // In the untouched file, frame 20 starts where block 19 ends, and that is where the hole
    // begins.
    EXPECT_EQ(silence.GetTimeStamp(), frames[kHoleAfter].time);
    EXPECT_EQ(silence.GetAVFrame()->nb_samples, 8000) << "one second at 8000 Hz";
    const std::string zeros(static_cast<std::size_t>(8000 * 2), '\0');
    EXPECT_TRUE(QuodrinTest::InterleavedBytes(*silence.GetAVFrame()) == zeros);
    // From here on block n + 1 belongs to frame n: block 21 holds frame 20, one second later than
    // the reference has it.
    ExpectBlocksEqual(blocks, kHoleAfter + 1, frames, kHoleAfter, frames.size() - kHoleAfter, kHole);
}

INSTANTIATE_TEST_SUITE_P(Audio, ThreadedHole, ::testing::Values(1, 2, 16));

// Damage in the last frames that eight frame threads hold back: their errors all come out in
// the drain, and the good frames behind them are still delivered.
TEST(AudioDrain, DamageHeldBackAtTheEndCostsOnlyTheDamagedFrames)
{
    const std::string path = DataPath("flac_mono_8000_short_frames.flac");
    constexpr std::size_t kPackets = 63;
    // Indices 56 to 60 are damaged, five packets; 61 and 62 stay good, so that there is something
    // to lose behind the damage.
    const auto damaged = [](std::size_t index) { return index >= kPackets - 7 && index < kPackets - 2; };
    const auto damage = [](AVPacket& packet) {
        // The first four bytes, FLAC's sync code among them, stay as they are; the bits after them
        // are inverted. A second pass would restore the packet, so this must run once per packet.
        for (int i = 4; i < packet.size; ++i) {
            packet.data[i] = static_cast<std::uint8_t>(~packet.data[i]);
        }
    };
    std::size_t index = 0;
    const auto source = Filtered(path, [&](PacketFilterStream::PacketPtr packet) {
        if (damaged(index++)) {
            damage(*packet->GetAVPacket());
        }
        return packet;
    });
    std::vector<boost::intrusive_ptr<IDataAudio>> blocks;
    const auto stream = OpenStream(source, 8);
    EXPECT_NO_THROW(blocks = ReadAll(*stream));

    QuodrinTest::ReferenceOptions options;
    options.threads = "8";
    options.change = [&](std::size_t packet, AVPacket& avPacket) {
        if (damaged(packet)) {
            damage(avPacket);
        }
    };
    const auto frames = QuodrinTest::ReferenceDecode(path, options);
    // 63 packets less the 5 damaged ones leave 58 frames. The reference is checked first, so that
    // a failure below points at the engine's stream.
    ASSERT_EQ(frames.size(), kPackets - 5) << "the reference lost more than the damaged frames";
    ASSERT_EQ(blocks.size(), frames.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(QuodrinTest::InterleavedBytes(*blocks[i]->GetAVFrame()) == frames[i].bytes) << i;
    }
}

// The samples a plain libswresample run, flushed at its end, makes of decoded frames.
std::string Resampled(const std::string& path, std::size_t first, std::size_t end, const AVChannelLayout& outLayout,
                      AVSampleFormat outFormat, int outRate)
{
    // Decodes the file from its start and feeds the frames from first up to but not including end
    // into one resampler. The function returns a value, so it cannot use ASSERT; a failed open is
    // recorded by EXPECT.
    AVFormatContext* format = nullptr;
    EXPECT_GE(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(format, nullptr);
    const AVCodecParameters& parameters = *format->streams[0]->codecpar;
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(parameters.codec_id));
    avcodec_parameters_to_context(context, &parameters);
    avcodec_open2(context, context->codec, nullptr);
    SwrContext* swr = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::string out;
    // Size of one sample of one channel. The buffer sizes below rest on it alone, so they fit a
    // one-channel outLayout such as the mono one passed in this file.
    const int bytes = av_get_bytes_per_sample(outFormat);
    const auto convert = [&](const std::uint8_t** in, int count) {
        // swr_get_out_samples gives an upper bound that includes samples still held inside the
        // resampler, so nothing stays back for lack of room.
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(swr_get_out_samples(swr, count)) * bytes);
        std::uint8_t* data = buffer.data();
        const int made = swr_convert(swr, &data, swr_get_out_samples(swr, count), in, count);
        // The bound can be larger than what was made, so just the made samples are kept; a
        // negative error code counts as none.
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(std::max(made, 0)) * bytes);
    };
    for (std::size_t index = 0; av_read_frame(format, packet) >= 0; av_packet_unref(packet)) {
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) >= 0) {
            if (index >= first && index < end) {
                // Set up from the first frame in the range, since the stream's parameters may
                // describe another part of the file. The range must therefore hold frames of a
                // single description.
                if (swr == nullptr) {
                    swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &frame->ch_layout,
                                        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
                    swr_init(swr);
                }
                convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
            }
            ++index;
        }
    }
    if (swr != nullptr) {
        // A null input makes the resampler give up the samples it still holds; without this the
        // end of the part would be missing.
        convert(nullptr, 0);
    }
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return out;
}

// ADTS that changes from mono 44100 Hz to stereo 48000 Hz and back: the stream's output keeps the
// first description, so the middle part goes through the resampler, which loses nothing when
// the input changes back.
TEST(AudioResampling, ARateChangeLosesNoSamples)
{
    const std::string path = DataPath("aac_adts_rate_change.aac");
    std::vector<boost::intrusive_ptr<IDataAudio>> blocks;
    ASSERT_NO_THROW(blocks = ReadAll(*OpenStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO))));
    const auto frames = QuodrinTest::ReferenceDecode(path);
    // The parts: ffprobe gives the frames of each description.
    std::vector<std::size_t> partEnds;
    std::string last;
    std::size_t index = 0;
    std::istringstream lines(QuodrinTest::RunCommand("'" + QuodrinTest::FFmpegTool("ffprobe") +
                                                     "' -v error -show_entries frame=sample_rate,channels -of "
                                                     "csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(lines, line); ++index) {
        // A line unlike the one before starts a new part, and its index is the end of the old one:
        // descriptions A A B B B A give 2 and 5.
        if (!last.empty() && line != last) {
            partEnds.push_back(index);
        }
        last = line;
    }
    ASSERT_EQ(partEnds.size(), 2U);
    ASSERT_EQ(index, frames.size());
    const std::size_t firstEnd = partEnds[0];
    const std::size_t secondEnd = partEnds[1];

    ExpectBlocksEqual(blocks, 0, frames, 0, firstEnd);
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const std::string middle = Resampled(path, firstEnd, secondEnd, mono, AV_SAMPLE_FMT_FLT, 44100);
    std::string converted;
    std::size_t block = firstEnd;
    // Whole blocks are added until the expected length is reached, so block borders need not match
    // those of the reference resampler. The last block may bring more than that length.
    for (; block < blocks.size() && converted.size() < middle.size(); ++block) {
        converted += QuodrinTest::InterleavedBytes(*blocks[block]->GetAVFrame());
    }
    // The last converted block carries the held samples and then the first block that passes.
    const std::string& resumed = frames[secondEnd].bytes;
    // An exact total shows that no sample was dropped or added where the input changes back.
    ASSERT_EQ(converted.size(), middle.size() + resumed.size());
    EXPECT_TRUE(converted.substr(0, middle.size()) == middle) << "the middle part as libswresample converts it";
    EXPECT_TRUE(converted.substr(middle.size()) == resumed);
    // Frame secondEnd has already been found inside the merged block, so the remaining blocks pair
    // up from the frame after it.
    ASSERT_EQ(blocks.size() - block, frames.size() - secondEnd - 1);
    for (std::size_t i = 0; block + i < blocks.size(); ++i) {
        EXPECT_TRUE(QuodrinTest::InterleavedBytes(*blocks[block + i]->GetAVFrame()) == frames[secondEnd + 1 + i].bytes);
    }
    // One time line without holes or overlaps, at 44100 Hz.
    std::int64_t samples = 0;
    // Each time is derived from the total of samples so far, not by adding rounded durations: 1024
    // samples last 23219.95 µs, so a hundred rounded steps of 23220 would be 5 µs off, more than
    // the 1 allowed.
    for (const auto& item : blocks) {
        EXPECT_NEAR(item->GetTimeStamp(), frames[0].time + av_rescale(samples, 1000000, 44100), 1);
        samples += item->GetAVFrame()->nb_samples;
    }
}

} // namespace
