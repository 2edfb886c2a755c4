/*
 * Decodes audio files through the FFmpeg engine and holds the result against what the ffprobe and
 * ffmpeg tools report for the same file. Most tests build a decoder stream over a raw file stream
 * and pull blocks with Read until it returns null; one drives the engine directly. Where packets
 * must be late or damaged, a PacketFilterStream sits between the file and the decoder and changes
 * them on their way up. Times are in microseconds, and comparisons with probed times allow for
 * rounding by a microsecond.
 */
#include "Codecs/AudioTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Proc::Codec::DecoderFFMPEGAudio;
using QuodrinTest::DataPath;
using QuodrinTest::OpenAudioStream;
using QuodrinTest::ReadAll;

// Rounds to the nearest microsecond instead of cutting off, so that a value such as 0.999999999 s
// becomes 1000000 and not 999999.
std::int64_t Microseconds(double seconds)
{
    return std::llround(seconds * 1e6);
}

class CleanFixture : public ::testing::TestWithParam<const char*> {};

// Block by block what ffprobe reports for the 7.1 build's decoder, the time line contiguous, and
// the samples those of the ffmpeg tool's decode.
TEST_P(CleanFixture, DecodesAsFFmpegDoes)
{
    const std::string path = DataPath(GetParam());
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(path);
    // Together with the size check below this guarantees a first block, which blocks.front()
    // relies on.
    ASSERT_FALSE(probed.frames.empty());

    const auto stream = OpenAudioStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO));
    const auto blocks = ReadAll(*stream);
    ASSERT_EQ(blocks.size(), probed.frames.size());

    std::vector<float> samples;
    std::int64_t total = 0;
    const std::int64_t first = blocks.front()->GetTimeStamp();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const AVFrame& frame = *blocks[i]->GetAVFrame();
        EXPECT_EQ(frame.nb_samples, probed.frames[i].samples) << i;
        // ffprobe's times include the start time of the stream, while the decoder's time line
        // begins at zero, so the start is subtracted first.
        const std::int64_t probedTime = Microseconds(probed.frames[i].ptsTime - probed.startTime);
        EXPECT_NEAR(blocks[i]->GetTimeStamp(), probedTime, 1) << i;
        // The expected time is computed anew from the running sample count, so rounding does not
        // add up. At 48000 Hz three blocks of 1024 samples end at 64000, whereas three rounded
        // durations of 21333 would give 63999.
        EXPECT_NEAR(blocks[i]->GetTimeStamp(), first + av_rescale(total, 1000000, frame.sample_rate), 1) << i;
        total += frame.nb_samples;
        QuodrinTest::AppendInterleaved(frame, samples);
    }
    EXPECT_EQ(total, probed.TotalSamples());
    const std::vector<float> expected = QuodrinTest::FFmpegDecodeFloat(path);
    ASSERT_EQ(samples.size(), expected.size());
    // Compares bit for bit, with no tolerance; the size check above keeps memcmp inside both
    // arrays.
    EXPECT_EQ(std::memcmp(samples.data(), expected.data(), samples.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(Audio, CleanFixture,
                         ::testing::Values("aac_lc_mono_48000.aac", "aac_lc_mono_48000.m4a", "aac_lc_stereo_44100.aac",
                                           "aac_lc_stereo_44100.m4a", "mp3_stereo_44100.mp3",
                                           "flac_mono_8000.flac"),
                         [](const auto& param) {
                             // The file name becomes the test name, with each character that is
                             // not a letter or digit turned into an underscore. Keeping the
                             // extension matters, since the .aac and .m4a files otherwise share
                             // their names and test names must be unique.
                             std::string name = param.param;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

// Packet and frame numbers count from zero. firstShiftedFrame must be at least 1, because the test
// reads the block before the hole, and at most the number of probed frames, because it is
// subtracted from that unsigned count.
struct HoleCase {
    const char* file;
    std::size_t firstShiftedPacket;
    std::int64_t shift;         // microseconds
    std::size_t firstShiftedFrame; // the priming packet of an MP4 gives no frame
};

class Hole : public ::testing::TestWithParam<HoleCase> {};

// Packets from some point on come later: the synchronizer's silence fills a hole up to its
// bound in one block, the stream's filler the rest, and the shifted blocks keep their true times.
TEST_P(Hole, IsFilledWithSilenceBeforeTheShiftedPackets)
{
    const HoleCase& hole = GetParam();
    const std::string path = DataPath(hole.file);
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(path);
    std::size_t index = 0;
    const boost::intrusive_ptr<QuodrinTest::PacketFilterStream> source = new QuodrinTest::PacketFilterStream(
        Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO), [&](QuodrinTest::PacketFilterStream::PacketPtr packet) {
            // The index grows with every packet, shifted or not, so with firstShiftedPacket 20 the
            // packets 0 to 19 keep their times and all later ones move by the same amount.
            if (index++ >= hole.firstShiftedPacket) {
                packet->SetTimeStamp(packet->GetTimeStamp() + hole.shift);
            }
            return packet;
        });
    const auto blocks = ReadAll(*OpenAudioStream(source));

    const std::size_t before = hole.firstShiftedFrame;
    const std::size_t after = probed.frames.size() - before;
    // Demands at least one block more than the file has frames. It also keeps the unsigned
    // subtraction on the next line from wrapping and makes blocks[before] the first silence block.
    ASSERT_GT(blocks.size(), before + after);
    const std::size_t silenceBlocks = blocks.size() - before - after;
    std::int64_t silence = 0;
    const std::int64_t holeStart = ItemEnd(blocks[before - 1]->GetTimeStamp(), blocks[before - 1]->GetDuration());
    std::int64_t expectedTime = holeStart;
    for (std::size_t i = before; i < before + silenceBlocks; ++i) {
        const AVFrame& frame = *blocks[i]->GetAVFrame();
        EXPECT_NEAR(blocks[i]->GetTimeStamp(), expectedTime, 1) << i;
        // Moves on from the block's own time, so each silence block must join the one before it
        // and the tolerance of 1 applies per joint.
        expectedTime = blocks[i]->GetTimeStamp() + blocks[i]->GetDuration();
        silence += blocks[i]->GetDuration();
        const auto* samples = reinterpret_cast<const float*>(frame.extended_data[0]);
        EXPECT_TRUE(std::all_of(samples, samples + frame.nb_samples, [](float sample) { return sample == 0.0F; }));
    }
    if (hole.shift <= DecoderFFMPEGAudio::kMaxSilencePerGap) {
        EXPECT_EQ(silenceBlocks, 1U);
        // A shift of 500000 at 44100 Hz must give a block of 22050 samples, at 48000 Hz one of
        // 24000.
        EXPECT_EQ(blocks[before]->GetAVFrame()->nb_samples,
                  av_rescale(hole.shift, blocks[before]->GetSampleInfo().sampleRate, 1000000));
    }
    EXPECT_NEAR(silence, hole.shift, 2);
    for (std::size_t i = 0; i < after; ++i) {
        const std::size_t frame = before + i;
        // Blocks after the hole sit silenceBlocks places further on than their probed frames. With
        // frame 20 and one silence block, block 21 must carry the probed time of frame 20 plus the
        // shift.
        EXPECT_NEAR(blocks[frame + silenceBlocks]->GetTimeStamp(),
                    Microseconds(probed.frames[frame].ptsTime - probed.startTime) + hole.shift, 1)
            << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, Hole,
                         ::testing::Values(HoleCase{"mp3_stereo_44100.mp3", 20, 500000, 20},
                                           HoleCase{"aac_lc_mono_48000.m4a", 20, 500000, 19},
                                           // Longer than the engine's bound: the stream fills on.
                                           HoleCase{"aac_lc_stereo_44100.aac", 10, 10000000, 10}));

// The decoder was drained at the end of input; the same source again, with neither Reset nor
// Flush in between, decodes afresh.
TEST(AudioEngine, DecodesAgainAfterTheEndOfInput)
{
    const auto source = Media::FileRawStream::Open(DataPath("flac_mono_8000.flac"), AVMEDIA_TYPE_AUDIO);
    DecoderFFMPEGAudio engine(StandIns::EffectFactory::Create());
    // Opened once, before the loop: both passes run on the same engine, and only the source is
    // rewound between them.
    ASSERT_TRUE(engine.Open(boost::dynamic_pointer_cast<const Conf::IFormatCodecAudio>(source->GetFormatCodecBase()),
                            {ImplNames::FFMPEG}));
    for (int pass = 0; pass < 2; ++pass) {
        std::int64_t samples = 0;
        while (const auto packet = source->ReadPacket()) {
            // A null result here means no more than that this packet gave no block, so the loop
            // goes on until the source runs out of packets.
            if (const auto block = engine.Decode(packet)) {
                samples += block->GetAVFrame()->nb_samples;
            }
        }
        // Null packets make the engine hand out what it still holds, one block per call, until it
        // returns null. Without this loop the samples held back would be missing from the total.
        while (const auto block = engine.Decode(nullptr)) {
            samples += block->GetAVFrame()->nb_samples;
        }
        EXPECT_EQ(samples, QuodrinTest::ProbeAudioFrames(DataPath("flac_mono_8000.flac")).TotalSamples()) << pass;
        source->ResetStream();
    }
}

// A stream reset rewinds the source but keeps the synchronizer: the rewound packets anchor the
// clock afresh and nothing is dropped up to the old position.
TEST(AudioStream, ResetStreamDecodesFromTheStartAgain)
{
    const std::string path = DataPath("aac_lc_stereo_44100.m4a");
    const auto stream = OpenAudioStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO));
    // Moves the stream well past the start, so that a position kept across the reset would show as
    // missing blocks in the count below.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(stream->Read());
    }
    stream->ResetStream();
    const auto blocks = ReadAll(*stream);
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(path);
    ASSERT_EQ(blocks.size(), probed.frames.size());
    EXPECT_EQ(blocks.front()->GetTimeStamp(), 0);
}

// After a seek the stream decodes from five MP3 frames earlier and hands out first the block
// that reaches past the position, stamped as ffprobe stamps that frame.
TEST(AudioStream, Mp3SeekDecodesFromEarlierAndDropsUpToThePosition)
{
    const std::string path = DataPath("mp3_stereo_44100.mp3");
    const QuodrinTest::ProbedAudio probed = QuodrinTest::ProbeAudioFrames(path);
    const auto stream = OpenAudioStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO));
    const std::int64_t position = 1000000;
    stream->Seek(position, nullptr);
    // An MP3 frame of 1152 samples lasts 26122 microseconds at 44100 Hz, so the source must stand
    // at 1000000 - 130610 = 869390.
    EXPECT_EQ(stream->GetSeekPosition(), position - 5 * 26122);
    stream->PrepareAfterSeek();
    const auto block = stream->Read();
    ASSERT_NE(block, nullptr);
    // The two checks together say that the block covers the position: it starts at or before it
    // and ends after it. Blocks decoded from the earlier packets that end sooner must have been
    // dropped.
    EXPECT_LE(block->GetTimeStamp(), position);
    EXPECT_GT(block->GetTimeStamp() + block->GetDuration(), position);
    std::size_t frame = 0;
    // Finds the first probed frame that is not more than a microsecond earlier than the block.
    // Without the - 1, a block time rounded up by one would push the search on to the following
    // frame.
    while (frame < probed.frames.size() && Microseconds(probed.frames[frame].ptsTime - probed.startTime) <
                                               block->GetTimeStamp() - 1) {
        ++frame;
    }
    ASSERT_LT(frame, probed.frames.size());
    EXPECT_NEAR(block->GetTimeStamp(), Microseconds(probed.frames[frame].ptsTime - probed.startTime), 1);
    EXPECT_EQ(block->GetAVFrame()->nb_samples, probed.frames[frame].samples);
    const auto next = stream->Read();
    ASSERT_NE(next, nullptr);
    // The second block must follow without a gap, so dropping blocks ends with the first one
    // delivered.
    EXPECT_NEAR(next->GetTimeStamp(), block->GetTimeStamp() + block->GetDuration(), 1);
}

// Writes the leading part of a fixture to the temporary directory and returns its path; the caller
// has to delete it. The fraction should not exceed 1, as resize would then append zero bytes. The
// process id in the name keeps test processes running side by side from overwriting each other's
// copy.
std::string WriteTruncated(const std::string& name, double fraction)
{
    std::ifstream in(DataPath(name), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quodrin_truncated_" + std::to_string(::getpid()) + "_" + name))
                                 .string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Decodes means that reading reached the end without an exception, even if no block came out.
// OpenFails is an exception before the decoder stream is being built, Raises one while it is built
// or read.
enum class Outcome { Decodes, OpenFails, Raises };

struct CorruptCase {
    const char* name;
    const char* file;
    double keep = 1.0;          // fraction of the file kept
    bool flipBytes = false;     // every packet's payload inverted from byte 4 on
    std::vector<std::uint8_t> extradata; // replaces the description's when not empty
    Outcome outcome;
    std::size_t minBlocks = 0;
};

class AudioCorruptInput : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(AudioCorruptInput, GivesAClearResult)
{
    const CorruptCase& c = GetParam();
    const std::string path = c.keep < 1.0 ? WriteTruncated(c.file, c.keep) : DataPath(c.file);
    Outcome outcome = Outcome::Decodes;
    std::size_t blocks = 0;
    try {
        const auto flip = [&](QuodrinTest::PacketFilterStream::PacketPtr packet) {
            AVPacket* avPacket = packet->GetAVPacket();
            if (c.flipBytes) {
                for (int i = 4; i < avPacket->size; ++i) {
                    // Changes the packet's data in place, before the decoder gets to see it.
                    // Packets of four bytes or fewer pass unchanged.
                    avPacket->data[i] = static_cast<std::uint8_t>(~avPacket->data[i]);
                }
            }
            return packet;
        };
        const boost::intrusive_ptr<QuodrinTest::PacketFilterStream> source =
            new QuodrinTest::PacketFilterStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO), flip);
        if (!c.extradata.empty()) {
            // Works on a clone, as the description from the source is const. The clone has to be
            // set on the filter stream before OpenAudioStream, so that the decoder stream is built
            // over the changed description.
            const auto changed =
                boost::dynamic_pointer_cast<const Conf::IFormatCodecAudio>(source->GetFormatCodecBase())->Clone();
            changed->SetExtradata(Media::BlobFF::Create(c.extradata.data(), c.extradata.size()));
            source->format = changed;
        }
        // The inner try tells failures of the decoder stream from failures to open the file, which
        // reach the outer handler.
        try {
            const auto stream = OpenAudioStream(source);
            // Starts at the lowest value, so that the first block passes whatever its time. After
            // that times may repeat but not go back, even for damaged input.
            std::int64_t last = std::numeric_limits<std::int64_t>::min();
            while (const auto block = stream->Read()) {
                EXPECT_GE(block->GetTimeStamp(), last);
                last = block->GetTimeStamp();
                ++blocks;
            }
        } catch (const Korvel::Exception&) {
            outcome = Outcome::Raises;
        }
    } catch (const Korvel::Exception&) {
        outcome = Outcome::OpenFails;
    }
    // The condition must match the one that chose the path above, or the fixture itself would be
    // deleted. The streams were local to the try block and have released their references by now.
    if (c.keep < 1.0) {
        std::filesystem::remove(path);
    }
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
    // A minimum of 0 accepts any number of blocks; the outcome alone then decides the case.
    EXPECT_GE(blocks, c.minBlocks);
}

// The first field becomes the test name, so it must be unique and made of letters and digits. The
// two garbage cases keep the file whole and replace just the extradata, which is why they expect
// Raises and not OpenFails: the file opens, and the decoder stream is what has to refuse.
INSTANTIATE_TEST_SUITE_P(
    Audio, AudioCorruptInput,
    ::testing::Values(
        CorruptCase{"TruncatedAdts", "aac_lc_stereo_44100.aac", 0.5, false, {}, Outcome::Decodes, 20},
        CorruptCase{"TruncatedMp3", "mp3_stereo_44100.mp3", 0.5, false, {}, Outcome::Decodes, 25},
        // The index of an MP4 is at its end.
        CorruptCase{"TruncatedMp4", "aac_lc_mono_48000.m4a", 0.5, false, {}, Outcome::OpenFails, 0},
        // Most of this small FLAC file is the padding block in front of the frames.
        CorruptCase{"TruncatedFlac", "flac_mono_8000.flac", 0.87, false, {}, Outcome::Decodes, 5},
        CorruptCase{"FlippedAdts", "aac_lc_stereo_44100.aac", 1.0, true, {}, Outcome::Decodes, 0},
        CorruptCase{"FlippedMp4", "aac_lc_mono_48000.m4a", 1.0, true, {}, Outcome::Decodes, 0},
        CorruptCase{"FlippedMp3", "mp3_stereo_44100.mp3", 1.0, true, {}, Outcome::Decodes, 0},
        // Every frame is broken: nothing to deliver, and the failures that frame threads hand
        // out in a row in the drain each cost only their own frame.
        CorruptCase{"FlippedFlac", "flac_mono_8000.flac", 1.0, true, {}, Outcome::Decodes, 0},
        CorruptCase{"GarbageConfig", "aac_lc_mono_48000.m4a", 1.0, false, {0xDE, 0xAD, 0xBE, 0xEF, 0x01},
                    Outcome::Raises, 0},
        CorruptCase{"GarbageAdtsHeader", "aac_lc_mono_48000.m4a", 1.0, false,
                    {0xFF, 0xF1, 0x7C, 0x40, 0x00, 0x1F, 0xFC}, Outcome::Raises, 0}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
