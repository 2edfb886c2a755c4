#include "Codecs/HookedRawStream.h"
#include "Codecs/ScriptedEngine.h"
#include "Support/FakeItems.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>

#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::EngineStep;
using QuodrinTest::FakeRawStream;
using QuodrinTest::HookedRawStream;

using Engine = QuodrinTest::ScriptedEngine<IStreamAudio, QuodrinTest::StereoFloatBlock>;
using Blocks = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct AudioSeekScenario {
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    boost::intrusive_ptr<HookedRawStream> hooked = new HookedRawStream(parent);
    Engine* engine = nullptr;
    boost::intrusive_ptr<IStreamAudio> stream;

    // One packet per (packet time, block) pair.
    AudioSeekScenario(const std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>>& packets,
                      const std::string& codec)
    {
        parent->format->SetCodecID(codec);
        auto audio = boost::dynamic_pointer_cast<Conf::IFormatCodecAudio>(parent->format);
        audio->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 48000, AV_CH_LAYOUT_STEREO));
        audio->SetFrameSize(1152); // 24000 microseconds at 48000 Hz
        auto owned = std::make_unique<Engine>();
        for (const auto& [packetTime, block] : packets) {
            parent->AddPacket(packetTime);
            owned->script[packetTime] = EngineStep{{block}, false};
        }
        engine = owned.get();
        std::unique_ptr<DecoderInternal<IStreamAudio>> holder(owned.release());
        stream = StreamDecoderAudio::Create(hooked, holder, {ImplNames::FFMPEG});
    }

    static std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>> Frames(std::int64_t count)
    {
        std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>> frames;
        for (std::int64_t i = 0; i < count; ++i) {
            frames.push_back({i * 24000, {i * 24000, 24000}});
        }
        return frames;
    }

    Blocks ReadAll()
    {
        Blocks blocks;
        while (const auto block = stream->Read()) {
            blocks.emplace_back(block->GetTimeStamp(), block->GetDuration());
        }
        return blocks;
    }
};

// After a seek the position names the block that the next Read returns: the blocks that Read
// drops (the MP3 pre-roll among them) are dropped before the position is taken.
TEST(StreamDecoderAudioSeek, PositionAfterASeekIsTheNextReadsBlock)
{
    struct Case {
        std::string codec;
        std::int64_t target;
        std::int64_t block; // the first block that ends after the target, frames every 24000
    };
    const Case cases[] = {
        // The parent is sought 120000 earlier, to 880000, and lands on 888000.
        {Conf::IFormatCodecAudio::CODEC_ID_MP3, 1000000, 984000},
        {Conf::IFormatCodecAudio::CODEC_ID_MP3, 1010000, 1008000},
        {"aac", 1010000, 1032000}, // the parent lands on 1032000; silence from the target first
    };
    for (const Case& c : cases) {
        AudioSeekScenario s(AudioSeekScenario::Frames(100), c.codec);
        s.stream->Seek(c.target, nullptr);
        const std::int64_t position = s.stream->GetPosition();
        EXPECT_EQ(s.stream->GetPosition(), position) << "a second query decodes nothing more";
        const auto block = s.stream->Read();
        ASSERT_TRUE(block);
        EXPECT_EQ(position, block->GetTimeStamp()) << c.codec << " " << c.target;
        if (c.codec == "aac") {
            EXPECT_EQ(position, c.target) << "silence from the target to the first block";
        } else {
            EXPECT_EQ(position, c.block) << c.codec << " " << c.target;
        }
    }

    // At the end of input while dropping, there is no position, and the next Read has nothing.
    AudioSeekScenario past(AudioSeekScenario::Frames(10), Conf::IFormatCodecAudio::CODEC_ID_MP3);
    past.stream->Seek(1000000, nullptr);
    EXPECT_EQ(past.stream->GetPosition(), QuodrinTest::kNoTime);
    EXPECT_FALSE(past.stream->Read());
}

// The seek's output-format query asks the engine; it waits for a Read on another thread.
TEST(StreamDecoderAudioSeek, SeekWaitsForARunningRead)
{
    AudioSeekScenario s(AudioSeekScenario::Frames(10), "aac");
    std::future<void> seek;
    s.hooked->beforeReadPacket = [&] {
        if (seek.valid()) {
            return;
        }
        // The Read holds the stream here and has not yet called the engine.
        seek = std::async(std::launch::async, [&] { s.stream->Seek(100000, nullptr); });
        seek.wait_for(std::chrono::milliseconds(100));
    };
    ASSERT_TRUE(s.stream->Read());
    seek.get();
    const auto& calls = s.engine->calls;
    const auto decode = std::find(calls.begin(), calls.end(), "Decode 0");
    const auto format = std::find(calls.rbegin(), calls.rend(), "UpdateFormatCodec").base() - 1;
    ASSERT_NE(decode, calls.end());
    EXPECT_LT(decode - calls.begin(), format - calls.begin()) << "the seek's format query came after the Read";
}

// Block times that go back and forth between 0 and 599 seconds get silence once, from the end of
// the first block to 599 seconds, as a monotonic time line would.
TEST(StreamDecoderAudioSeek, HostileTimesGetNoMoreSilenceThanAMonotonicTimeLine)
{
    constexpr std::int64_t kFar = 599000000;
    std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>> packets;
    for (std::int64_t i = 0; i < 20; ++i) {
        packets.push_back({i, {i % 2 == 0 ? 0 : kFar, 40}});
    }
    AudioSeekScenario s(packets, "aac");
    const Blocks blocks = s.ReadAll();
    std::int64_t silence = 0;
    std::int64_t silenceEnd = 40;
    std::size_t real = 0;
    for (const auto& [time, duration] : blocks) {
        if ((time == 0 || time == kFar) && duration == 40) {
            ++real;
            continue;
        }
        EXPECT_EQ(time, silenceEnd) << "silence blocks follow each other without overlap";
        silence += duration;
        silenceEnd = time + duration;
    }
    EXPECT_EQ(real, 20u);
    EXPECT_EQ(silence, kFar - 40);
    EXPECT_LE(blocks.size(), 20u + static_cast<std::size_t>((kFar - 40) / 100000) + 1);
}

} // namespace
