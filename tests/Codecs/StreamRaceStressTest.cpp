#include "Codecs/AudioTestSupport.h"
#include "Codecs/StreamFixtureSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderAudio.h>
#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Read, Seek, GetPosition and Stop from several threads at once over real fixtures: whatever the
// interleaving, every item delivered is one that a straight decode gives, or a filler that the
// gap rules allow. A fixed number of operations; nothing is timed.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec::Testing;

constexpr int kThreads = 4;
constexpr int kOperationsPerThread = 150;

struct Delivered {
    std::int64_t time;
    std::int64_t duration;
    std::string md5;
};

// Runs the mixed host calls; check says what is wrong with an item, or nothing.
template <class Stream, class Describe, class Check>
std::vector<std::string> Hammer(Stream& stream, Describe describe, const Check& check, std::size_t& deliveredCount)
{
    std::mutex mutex;
    std::vector<std::string> faults;
    const std::int64_t endTime = stream.GetEndTime();
    if (endTime <= 0) {
        return {"the fixture has no end time"};
    }
    std::size_t delivered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<std::mt19937::result_type>(1234 + t));
            std::uniform_int_distribution<int> operation(0, 99);
            // Targets over the whole file and a little past its end.
            std::uniform_int_distribution<std::int64_t> target(0, endTime + 100000);
            for (int i = 0; i < kOperationsPerThread; ++i) {
                const int choice = operation(random);
                if (choice < 60) {
                    if (const auto item = stream.Read()) {
                        const std::string fault = check(describe(*item));
                        std::lock_guard lock(mutex);
                        ++delivered;
                        if (!fault.empty()) {
                            faults.push_back(fault);
                        }
                    }
                } else if (choice < 75) {
                    stream.GetPosition();
                } else if (choice < 92) {
                    stream.Seek(target(random), nullptr);
                } else {
                    stream.Stop();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    deliveredCount = delivered;
    return faults;
}

std::string Text(const Delivered& item)
{
    return std::to_string(item.time) + "+" + std::to_string(item.duration) + " " + item.md5;
}

TEST(StreamRaceStress, H264ItemsAreTheStraightDecodesOrRepeatsOfThem)
{
    const std::string path = DataPath("h264_bframes.mp4");
    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const std::vector<std::string> md5s = FrameMd5s(path);
    ASSERT_EQ(probed.size(), md5s.size());
    std::set<std::pair<std::int64_t, std::string>> straight;
    for (std::size_t i = 0; i < probed.size(); ++i) {
        straight.emplace(probed[i].time, md5s[i]);
    }
    const auto check = [&](const Delivered& item) -> std::string {
        if (straight.count({item.time, item.md5}) != 0) {
            return {};
        }
        // A repeat of a later frame, at most 40 ms, that ends at or before that frame.
        for (std::size_t i = 0; i < probed.size(); ++i) {
            if (md5s[i] == item.md5 && item.duration > 0 && item.duration <= 40000 && item.time >= 0 &&
                item.time + item.duration <= probed[i].time) {
                return {};
            }
        }
        return "not a frame of the file nor a repeat: " + Text(item);
    };
    const auto stream = QuodrinTest::OpenVideoStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO));
    const auto describe = [](const IDataVideo& frame) {
        return Delivered{frame.GetTimeStamp(), frame.GetDuration(), PictureMd5(*frame.GetAVFrame())};
    };
    std::size_t delivered = 0;
    const std::vector<std::string> faults = Hammer(*stream, describe, check, delivered);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_GT(delivered, 0u);

    // The stream is whole afterwards: from the start it gives the file's frames.
    stream->Seek(0, nullptr);
    ASSERT_TRUE(stream->PrepareAfterSeek());
    std::size_t index = 0;
    while (const auto frame = stream->Read()) {
        ASSERT_LT(index, md5s.size());
        EXPECT_EQ(frame->GetTimeStamp(), probed[index].time) << index;
        EXPECT_EQ(PictureMd5(*frame->GetAVFrame()), md5s[index]) << index;
        ++index;
    }
    EXPECT_EQ(index, md5s.size());
}

struct Block {
    std::int64_t time;
    std::int64_t duration;
    int samples;
    bool silence;
};

Block DescribeBlock(const IDataAudio& block)
{
    const AVFrame& frame = *block.GetAVFrame();
    return {block.GetTimeStamp(), block.GetDuration(), frame.nb_samples, QuodrinTest::IsSilence(frame)};
}

// The AAC blocks are checked by their place on the straight decode's time line (time, duration,
// sample count, to the microsecond), not by their samples: the first blocks that the FFmpeg AAC decoder gives after a
// flush depend on what it decoded before it, also without any race (a seek to 0 after three
// blocks differs from one on a fresh stream by up to 0.19 in five blocks).
TEST(StreamRaceStress, AacBlocksLieOnTheStraightDecodesTimeLineOrAreSilence)
{
    const std::string path = DataPath("aac_lc_stereo_44100.m4a");
    const auto readAll = [&](IStreamAudio& stream) {
        std::vector<Block> blocks;
        while (const auto block = stream.Read()) {
            blocks.push_back(DescribeBlock(*block));
        }
        return blocks;
    };
    const std::vector<Block> straight =
        readAll(*QuodrinTest::OpenAudioStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO)));
    ASSERT_EQ(straight.size(), QuodrinTest::ProbeAudioFrames(path).frames.size());
    std::map<std::int64_t, Block> byTime;
    for (const Block& block : straight) {
        byTime.emplace(block.time, block);
    }
    const auto check = [&](const Block& item) -> std::string {
        // After a seek the block times count from the packet the source landed on, so they may
        // round to 1 microsecond off the straight decode's.
        for (auto found = byTime.lower_bound(item.time - 1); found != byTime.end() && found->first <= item.time + 1;
             ++found) {
            if (std::abs(found->second.duration - item.duration) <= 1 && found->second.samples == item.samples) {
                return {};
            }
        }
        // Silence from a seek target to the first block, shorter than the silence filler's
        // widest single fill.
        if (item.silence && item.time >= 0 && item.duration > 0 &&
            item.duration < Codec::StreamDecoderAudio::kWholeGapBelow) {
            return {};
        }
        return "not on the file's time line nor silence: " + std::to_string(item.time) + "+" +
               std::to_string(item.duration) + " (" + std::to_string(item.samples) + " samples)";
    };
    const auto stream = QuodrinTest::OpenAudioStream(Media::FileRawStream::Open(path, AVMEDIA_TYPE_AUDIO));
    std::size_t delivered = 0;
    const std::vector<std::string> faults = Hammer(*stream, DescribeBlock, check, delivered);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_GT(delivered, 0u);

    // The stream is whole afterwards: from the start it gives the file's time line.
    stream->Seek(0, nullptr);
    ASSERT_TRUE(stream->PrepareAfterSeek());
    const std::vector<Block> again = readAll(*stream);
    ASSERT_EQ(again.size(), straight.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_LE(std::abs(again[i].time - straight[i].time), 1) << i;
        EXPECT_EQ(again[i].samples, straight[i].samples) << i;
    }
}

} // namespace
