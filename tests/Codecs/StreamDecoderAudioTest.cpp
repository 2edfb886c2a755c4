#include "Codecs/AudioTestSupport.h"
#include "Codecs/ScriptedEngine.h"
#include "Support/FakeItems.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Visitors.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::EngineStep;
using QuodrinTest::FakeRawStream;
using QuodrinTest::kNoTime;

using Engine = QuodrinTest::ScriptedEngine<IStreamAudio, QuodrinTest::StereoFloatBlock>;
using Block = std::tuple<std::int64_t, std::int64_t, int>; // time stamp, duration, samples (-1: not silence)
using Blocks = std::vector<Block>;

struct AudioScenario {
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    boost::intrusive_ptr<QuodrinTest::PacketFilterStream> filter;
    Engine* engine = nullptr;
    boost::intrusive_ptr<IStreamAudio> stream;

    // One packet per block, each block starting at its packet's time.
    AudioScenario(const std::vector<std::pair<std::int64_t, std::int64_t>>& blocks, const std::string& codec = "aac",
                  std::int32_t rate = 48000, std::int32_t frameSize = 1152)
    {
        parent->format->SetCodecID(codec);
        auto audio = boost::dynamic_pointer_cast<Conf::IFormatCodecAudio>(parent->format);
        audio->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLT, rate, AV_CH_LAYOUT_STEREO));
        audio->SetFrameSize(frameSize);
        auto owned = std::make_unique<Engine>();
        for (const auto& [time, duration] : blocks) {
            parent->AddPacket(time);
            owned->script[time] = EngineStep{{{time, duration}}, false};
        }
        engine = owned.get();
        filter = new QuodrinTest::PacketFilterStream(parent, [](auto packet) { return packet; });
        std::unique_ptr<DecoderInternal<IStreamAudio>> holder(owned.release());
        stream = StreamDecoderAudio::Create(filter, holder, {ImplNames::FFMPEG});
    }

    Blocks Read(std::size_t count = std::numeric_limits<std::size_t>::max())
    {
        Blocks blocks;
        while (blocks.size() < count) {
            const auto block = stream->Read();
            if (!block) {
                break;
            }
            const AVFrame* frame = block->GetAVFrame();
            blocks.emplace_back(block->GetTimeStamp(), block->GetDuration(), frame ? frame->nb_samples : -1);
        }
        return blocks;
    }
};

TEST(StreamDecoderAudio, FillsGapsWithSilence)
{
    struct Case {
        std::int64_t gap;
        Blocks silence;
    };
    const Case cases[] = {
        {150000, {{1000000, 150000, 7200}}},
        {350000, {{1000000, 100000, 4800}, {1100000, 100000, 4800}, {1200000, 150000, 7200}}},
        {200000, {{1000000, 100000, 4800}, {1100000, 100000, 4800}}},
        // 0.48 samples: no silence. 0.528 samples: one, with the gap's duration.
        {10, {}},
        {11, {{1000000, 11, 1}}},
    };
    for (const Case& c : cases) {
        AudioScenario s({{0, 1000000}, {1000000 + c.gap, 24000}});
        Blocks expected{{0, 1000000, -1}};
        expected.insert(expected.end(), c.silence.begin(), c.silence.end());
        expected.emplace_back(1000000 + c.gap, 24000, -1);
        EXPECT_EQ(s.Read(), expected) << c.gap;
    }
}

// The fillers of one gap, called as the decoder stream calls them: each from where the last ended.
std::vector<std::pair<std::int64_t, int>> FillGap(std::int32_t rate, std::int64_t gapStart, std::int64_t gapEnd)
{
    AudioScenario s({{0, 24000}});
    const auto next = Media::DataAudioFF::CreateBySampleCount(
        Conf::SampleInfo::Init(Conf::SampleFormats::FLT, rate, AV_CH_LAYOUT_MONO), 1024);
    next->SetTimeStamp(gapEnd);
    auto& stream = dynamic_cast<StreamDecoderAudio&>(*s.stream);
    std::vector<std::pair<std::int64_t, int>> fillers; // duration, samples
    for (std::int64_t expected = gapStart; expected < gapEnd;) {
        const auto filler = stream.DuplicateDataAtBeginStream(next, expected);
        if (!filler) {
            break;
        }
        EXPECT_EQ(filler->GetTimeStamp(), expected);
        fillers.emplace_back(filler->GetDuration(), filler->GetAVFrame()->nb_samples);
        expected += filler->GetDuration();
    }
    return fillers;
}

// Block times and durations are whole microseconds: contiguous blocks may leave 1 us between
// them, which is no gap at any rate.
TEST(StreamDecoderAudio, GapsOfAtMostOneMicrosecondAreNotFilled)
{
    struct Case {
        std::int32_t rate;
        std::int64_t gap;
        std::vector<std::pair<std::int64_t, int>> fillers;
    };
    const Case cases[] = {
        {768000, 1, {}},        // 0.768 samples
        {768000, 2, {{2, 2}}},  // 1.536 samples
        {48000, 1, {}},
        {48000, 10, {}},        // 0.48 samples
        {48000, 11, {{11, 1}}}, // 0.528 samples
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FillGap(c.rate, 5000000, 5000000 + c.gap), c.fillers) << c.rate << " " << c.gap;
    }
}

// Each filler's samples are counted from the start of the gap: over a whole gap the samples
// agree with the time the fillers cover, whatever the rounding of one filler.
TEST(StreamDecoderAudio, FillerSamplesAgreeWithTheirTimesOverTheGap)
{
    for (const std::int32_t rate : {11025, 22050, 44100, 48000, 8000}) {
        const std::int64_t gapStart = 7000000;
        const std::int64_t gap = 60000000 + 50000;
        const auto fillers = FillGap(rate, gapStart, gapStart + gap);
        std::int64_t covered = 0;
        std::int64_t samples = 0;
        for (const auto& [duration, count] : fillers) {
            EXPECT_EQ(duration, gap - covered >= 200000 ? 100000 : gap - covered);
            // round(x * rate / 10^6), halves away from zero, for x from the gap's start.
            const auto rounded = [rate](std::int64_t x) { return (2 * x * rate + 1000000) / 2000000; };
            EXPECT_EQ(count, rounded(covered + duration) - rounded(covered)) << rate << " at " << covered;
            covered += duration;
            samples += count;
        }
        EXPECT_EQ(covered, gap);
        // 60.05 s: 662 051.25 samples at 11 025 Hz, so 662 051 (rounding each filler alone gave 662 351).
        EXPECT_EQ(samples, (2 * gap * rate + 1000000) / 2000000) << rate;
    }
}

// The gap's start is kept only while the calls go on through the same gap: another next block
// (after a seek, say) or another expected time starts a gap of its own.
TEST(StreamDecoderAudio, AGapStartsAfreshForAnotherBlockOrTime)
{
    AudioScenario s({{0, 24000}});
    auto& stream = dynamic_cast<StreamDecoderAudio&>(*s.stream);
    const auto make = [] {
        auto block = Media::DataAudioFF::CreateBySampleCount(
            Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 11025, AV_CH_LAYOUT_MONO), 16);
        block->SetTimeStamp(60000000);
        return block;
    };
    const auto next = make();
    const auto samples = [&](const boost::intrusive_ptr<IDataAudio>& block, std::int64_t expected) {
        return stream.DuplicateDataAtBeginStream(block, expected)->GetAVFrame()->nb_samples;
    };
    // 1102.5 samples per 100 ms: 1103, then 2205 - 1103 from the same start.
    EXPECT_EQ(samples(next, 0), 1103);
    EXPECT_EQ(samples(next, 100000), 1102);
    EXPECT_EQ(samples(make(), 200000), 1103) << "another block";
    EXPECT_EQ(samples(next, 300000), 1103) << "the same block, from another time";
    EXPECT_EQ(samples(next, 400000), 1102);
}

// A seek or a stream reset in the middle of a gap lets go of the block after it.
TEST(StreamDecoderAudio, SeekAndResetReleaseTheBlockOfAGap)
{
    for (const bool reset : {false, true}) {
        AudioScenario s({{0, 24000}});
        auto& stream = dynamic_cast<StreamDecoderAudio&>(*s.stream);
        auto next = Media::DataAudioFF::CreateBySampleCount(
            Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 48000, AV_CH_LAYOUT_MONO), 16);
        next->SetTimeStamp(60000000);
        const unsigned long held = next->GetRefCount();
        ASSERT_NE(stream.DuplicateDataAtBeginStream(next, 0), nullptr);
        ASSERT_GT(next->GetRefCount(), held) << "the gap goes on: its block is held";
        if (reset) {
            s.stream->ResetStream();
        } else {
            s.stream->Seek(0, nullptr);
        }
        EXPECT_EQ(next->GetRefCount(), held) << (reset ? "reset" : "seek");
    }
}

// A broken time line is not filled: silence 100 ms at a time would never end, and a seek past
// such a jump would drop those blocks inside one Read without end.
TEST(StreamDecoderAudio, GapsWiderThanTenMinutesAreNotFilled)
{
    const std::int64_t tenMinutes = 600000000;
    AudioScenario widest({{0, 1000000}, {1000000 + tenMinutes, 24000}});
    EXPECT_EQ(widest.Read(3), (Blocks{{0, 1000000, -1}, {1000000, 100000, 4800}, {1100000, 100000, 4800}}));

    AudioScenario wider({{0, 1000000}, {1000001 + tenMinutes, 24000}});
    EXPECT_EQ(wider.Read(), (Blocks{{0, 1000000, -1}, {1000001 + tenMinutes, 24000, -1}}));

    // The gap overflows 64 bits.
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 5;
    AudioScenario extreme({{std::numeric_limits<std::int64_t>::min() + 1, 10}, {far, 24000}});
    EXPECT_EQ(extreme.Read(), (Blocks{{kNoTime + 1, 10, -1}, {far, 24000, -1}}));

    // After a seek, the packet there decodes to a block far back in time, so the dropping goes on
    // across the gap.
    AudioScenario seekPast({{200000, 24000}, {300000, 24000}});
    seekPast.engine->script[200000] = EngineStep{{{kNoTime + 1, 10}}, false};
    seekPast.stream->Seek(150000, nullptr);
    EXPECT_EQ(seekPast.Read(), (Blocks{{300000, 24000, -1}}));
}

TEST(StreamDecoderAudio, PrerollPosition)
{
    struct Case {
        std::int64_t position;
        std::int32_t rate;
        std::int32_t frameSize;
        std::int64_t expected;
    };
    const Case cases[] = {
        {1000000, 48000, 1152, 880000}, // 24000 per frame
        {1000000, 44100, 1152, 869390}, // 26122 per frame
        {50000, 48000, 1152, 0},
        {120000, 48000, 1152, 0},        // exactly the pre-roll
        {120001, 48000, 1152, 1},
        {1000000, 48000, 0, 1000000},    // no frame size, no pre-roll
        {1000000, 48000, -1152, 1000000},
        {1000000, 0, 1152, 1000000},     // no rate, no pre-roll
        {1000000, -48000, 1152, 1000000},
        {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int64_t>::max() - 5 * 2147483647000000LL},
        {kNoTime, 48000, 1152, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamDecoderAudio::PrerollSeekPosition(c.position, 5, c.rate, c.frameSize), c.expected)
            << c.position << " " << c.rate << " " << c.frameSize;
    }
    EXPECT_EQ(AudioSeekPrerollFrames.size(), 1U);
    EXPECT_EQ(AudioSeekPrerollFrames.at(Conf::IFormatCodecAudio::CODEC_ID_MP3), 5);
}

std::vector<std::pair<std::int64_t, std::int64_t>> Frames(std::int64_t from, std::int64_t to, std::int64_t duration)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    for (std::int64_t time = from; time < to; time += duration) {
        frames.emplace_back(time, duration);
    }
    return frames;
}

TEST(StreamDecoderAudio, Mp3SeeksTheParentEarlier)
{
    for (const auto& [rate, parentPosition] : {std::pair{48000, 880000}, std::pair{44100, 869390}}) {
        AudioScenario s(Frames(0, 2000000, 24000), Conf::IFormatCodecAudio::CODEC_ID_MP3, rate);
        s.stream->Seek(1000000, nullptr);
        EXPECT_EQ(s.parent->seekPosition, parentPosition) << rate;
        s.stream->Seek(50000, nullptr);
        EXPECT_EQ(s.parent->seekPosition, 0) << rate;
    }
}

TEST(StreamDecoderAudio, BlockEndingAtThePositionIsDroppedAndAStraddlingOneKept)
{
    struct Case {
        std::int64_t firstFrame;
        Blocks expected;
    };
    // Frames every 24000 from firstFrame; the MP3 pre-roll seeks to 880000. Up to (976000,
    // 24000), which ends at the position, all is dropped; (982000, 24000) straddles it.
    const Case cases[] = {
        {880000, {{1000000, 24000, -1}, {1024000, 24000, -1}}},
        {886000, {{982000, 24000, -1}, {1006000, 24000, -1}}},
    };
    for (const Case& c : cases) {
        AudioScenario s(Frames(c.firstFrame, 2000000, 24000), Conf::IFormatCodecAudio::CODEC_ID_MP3);
        s.stream->Seek(1000000, nullptr);
        EXPECT_EQ(s.Read(2), c.expected) << c.firstFrame;
    }
}

TEST(StreamDecoderAudio, CodecsWithoutPrerollStillDrop)
{
    AudioScenario s(Frames(0, 2000000, 24000), "aac");
    // The parent lands on the first packet at or after the position: 1008000; the filler covers
    // the gap from the seek target and ends after the drop target.
    s.stream->Seek(1000000, nullptr);
    EXPECT_EQ(s.parent->seekPosition, 1000000);
    EXPECT_EQ(s.Read(2), (Blocks{{1000000, 8000, 384}, {1008000, 24000, -1}}));
}

TEST(StreamDecoderAudio, FastSeekRestampsEarlyBlocksSoNoneIsDropped)
{
    AudioScenario s(Frames(990000, 2000000, 24000), "aac");
    auto configuration = std::make_shared<Visitors::PipelineConfiguration>();
    configuration->fastSeek = true;
    Visitors::PipelineConfigurationVisitor visitor(configuration);
    s.stream->Accept(visitor);
    s.stream->Seek(1000000, nullptr);
    // From the block at 990000 on, as if the parent had landed before the target: that block
    // is moved to the target, so it ends after the drop target and is kept.
    s.parent->nextPacket = 0;
    EXPECT_EQ(s.Read(2), (Blocks{{1000000, 24000, -1}, {1014000, 24000, -1}}));
}

TEST(StreamDecoderAudio, FailedSeekMovesNoDropTarget)
{
    AudioScenario s(Frames(0, 2000000, 24000), Conf::IFormatCodecAudio::CODEC_ID_MP3);
    s.filter->beforeSeek = [] { throw std::runtime_error("seek refused"); };
    EXPECT_THROW(s.stream->Seek(1000000, nullptr), std::runtime_error);
    s.filter->beforeSeek = nullptr;
    EXPECT_EQ(s.Read(2), (Blocks{{0, 24000, -1}, {24000, 24000, -1}})) << "nothing was dropped";
}

TEST(StreamDecoderAudio, EndOfInputWhileDroppingEndsTheDropping)
{
    AudioScenario s(Frames(0, 480000, 24000), "aac");
    s.stream->Seek(5000000, nullptr);
    EXPECT_TRUE(s.Read().empty());
    s.stream->Seek(0, nullptr);
    EXPECT_EQ(s.Read(1), (Blocks{{0, 24000, -1}}));
}

TEST(StreamDecoderAudio, BlocksWithoutTimesEndTheDropping)
{
    for (const auto& untimed : {std::pair{kNoTime, std::int64_t{24000}}, std::pair{std::int64_t{500000}, kNoTime}}) {
        AudioScenario s({{0, 24000}}, "aac");
        s.parent->AddPacket(500000);
        s.engine->script[500000] = EngineStep{{untimed}, false};
        s.parent->AddPacket(600000);
        s.engine->script[600000] = EngineStep{{{600000, 24000}}, false};
        s.stream->Seek(1000000, nullptr);
        s.parent->nextPacket = 1;
        const Blocks blocks = s.Read();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(std::get<0>(blocks.front()), untimed.first);
        EXPECT_EQ(std::get<1>(blocks.front()), untimed.second);
    }
}

std::string Message(const boost::exception& exception)
{
    const std::string* text = boost::get_error_info<TagDescription>(exception);
    return text != nullptr ? *text : std::string();
}

TEST(StreamDecoderAudio, CreateTakesOnlyAudio)
{
    for (const MediaType kind : {MediaType::Video, MediaType::Subtitle}) {
        boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
        parent->mediaType = kind;
        std::unique_ptr<DecoderInternal<IStreamAudio>> engine = std::make_unique<Engine>();
        try {
            StreamDecoderAudio::Create(parent, engine, {ImplNames::FFMPEG});
            ADD_FAILURE() << "made an audio stream over " << kind;
        } catch (const DecoderException& exception) {
            EXPECT_EQ(Message(exception), "Media type of input stream is incompatible with audio decoder.");
            ASSERT_NE(boost::get_error_info<TagMediaType>(exception), nullptr);
            EXPECT_EQ(*boost::get_error_info<TagMediaType>(exception), kind);
        }
        EXPECT_NE(engine, nullptr) << "the engine stays with the caller";
    }
    std::unique_ptr<DecoderInternal<IStreamAudio>> engine = std::make_unique<Engine>();
    EXPECT_THROW(StreamDecoderAudio::Create(nullptr, engine, {ImplNames::FFMPEG}), std::invalid_argument);
    EXPECT_NE(engine, nullptr);
}

} // namespace
