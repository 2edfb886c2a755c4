/*
 * Checks how AudioSynchronizer turns packet times into time stamps for decoded blocks. Packets go
 * in through ProcessPacket, which sets the start, measures holes and says whether to decode;
 * blocks then ask GetTimeStamp, which answers with the clock and moves it by the block's samples.
 * A hole calls back into the test, which requests a stamp for silence just as for a block. The
 * second fixture ties changes to frames, so BeginFrame has to come before the frame's time stamp
 * is requested. Times are in microseconds.
 */
#include <Korvel/FF/CreatePacket.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/AudioSynchronizer.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
}

#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;

// The same value as FFmpeg's AV_NOPTS_VALUE, used for a missing time as well as for a missing
// duration.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// The fill byte makes payloads differ or match on purpose, since some tests turn on whether equal
// content counts as the same packet.
boost::intrusive_ptr<IDataPacket> Packet(std::int64_t time, std::int64_t duration, std::uint8_t fill = 1,
                                         std::uint32_t skipSamples = 0)
{
    AVPacket* packet = FF::CreatePacket(8);
    std::memset(packet->data, fill, 8);
    if (skipSamples != 0) {
        // FFmpeg's layout for this side data is ten bytes, the first four being the samples to
        // skip at the start in little-endian order. The remaining bytes stay zero, so nothing is
        // trimmed at the end.
        std::uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, 10);
        std::memset(side, 0, 10);
        AV_WL32(side, skipSamples);
    }
    return Media::DataPacketFF::Create(packet, MediaType::Audio, time, time, duration);
}

// The sample data is not filled in, because these tests depend on the count and the rate alone.
boost::intrusive_ptr<IDataAudio> Block(int samples, std::int32_t rate = 48000)
{
    return Media::DataAudioFF::CreateBySampleCount(
        Conf::SampleInfo::Init(Conf::SampleFormats::FLTP, rate, AV_CH_LAYOUT_MONO), samples);
}

// The vectors are declared before the synchronizer, so they exist before it and outlive it. The
// callback uses the synchronizer member itself, which works because it runs during a later
// ProcessPacket, after construction. A gap of 500000 us becomes 500000 * 48 / 1000 = 24000 samples
// of silence at 48000 Hz.
struct Synchronizer : ::testing::Test {
    std::vector<std::int64_t> gaps;
    std::vector<std::int64_t> silenceTimes;
    AudioSynchronizer synchronizer{[this](std::int64_t gap) {
        gaps.push_back(gap);
        // As the engine does: the silence asks for its own time stamp.
        silenceTimes.push_back(synchronizer.GetTimeStamp(Block(static_cast<int>(gap * 48 / 1000))));
    }};
};

// One block of 1024 samples lasts 21333.33 us, two last 42666.67 and three exactly 64000. The
// expected offsets 21333, 42667 and 64000 therefore need the sum of samples to be rounded, not
// each block: three rounded blocks would give 63999.
TEST_F(Synchronizer, StampsFromTheFirstPacketBySamples)
{
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), kNoTime) << "no packet yet";
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(1000, 21333)), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 1000);
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(22333, 21333)), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 1000 + 21333);
    // Three blocks of 1024 at 48000 Hz: 64000 microseconds exactly, no rounding carried over.
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 1000 + 42667);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 1000 + 64000);
    EXPECT_TRUE(gaps.empty());
}

// Skipped samples are added to the packet time before the first block is stamped: 1024 samples at
// 48000 Hz are 21333 us, so a packet at -21333 starts at 0.
TEST_F(Synchronizer, SkipSamplesMoveTheStart)
{
    // An MP4 priming packet that yields nothing, then the first real one.
    synchronizer.ProcessPacket(Packet(-21333, 21333, 1, 1024));
    synchronizer.ProcessPacket(Packet(0, 21333));
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 0);
    EXPECT_TRUE(gaps.empty());
    // An MP3 first frame shortened by its encoder delay.
    synchronizer.Reset(kNoTime);
    // 1105 samples at 44100 Hz are 25057 us, which again leads to 0. The packet carries no rate,
    // so the skip has to be converted at the rate of the block that follows; at the earlier 48000
    // Hz it would be 23021 us.
    synchronizer.ProcessPacket(Packet(-25057, 26122, 1, 1105));
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(47, 44100)), 0);
    // The first frame keeps 1152 - 1105 = 47 samples, or 1065.76 us. The next block gets 1066 from
    // the sample clock, although its packet says 1065.
    synchronizer.ProcessPacket(Packet(1065, 26122));
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1152, 44100)), 1066);
    EXPECT_TRUE(gaps.empty());
}

// Covers both sides of the tolerance: a gap equal to it is ignored, one microsecond more is
// reported. A negative gap, where packets overlap, is not reported either.
TEST_F(Synchronizer, HolesInPacketTimesAreReportedBeforeThePacket)
{
    struct Case {
        std::int64_t gap;
        bool reported;
    };
    constexpr std::int64_t tolerance = AudioSynchronizer::kGapTolerance;
    for (const Case c : {Case{tolerance, false}, Case{tolerance + 1, true}, Case{500000, true}, Case{-10000, false}}) {
        gaps.clear();
        silenceTimes.clear();
        // Each case must start without the clock and the packet end of the one before, or the
        // packet at 0 would be judged against them.
        synchronizer.Reset(kNoTime);
        synchronizer.ProcessPacket(Packet(0, 21333));
        EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 0);
        // The previous packet ends at 21333, so this one starts exactly c.gap later.
        const auto result = synchronizer.ProcessPacket(Packet(21333 + c.gap, 21333));
        if (c.reported) {
            EXPECT_EQ(result, AudioSynchronizer::DecodeAfterGap);
            EXPECT_EQ(gaps, std::vector<std::int64_t>{c.gap});
            // The callback runs inside ProcessPacket while the clock still stands at the end of
            // the last block, which is where the silence has to start.
            EXPECT_EQ(silenceTimes, std::vector<std::int64_t>{21333});
            EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 21333 + c.gap);
        } else {
            EXPECT_EQ(result, AudioSynchronizer::Decode) << c.gap;
            EXPECT_TRUE(gaps.empty()) << c.gap;
            // A small difference leaves the clock alone: the block follows the samples, not the
            // time of its packet.
            EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 21333) << c.gap;
        }
    }
}

// No block has been stamped when the hole is found, so both its length and its start come from the
// priming packet: -21333 plus 1024 skipped samples gives 0, and the hole is 100000 rather than a
// value counted from the packet's own start.
TEST_F(Synchronizer, AHoleRightAfterAPrimingPacketStartsBehindItsSkipSamples)
{
    synchronizer.ProcessPacket(Packet(-21333, 21333, 1, 1024));
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(100000, 21333)), AudioSynchronizer::DecodeAfterGap);
    EXPECT_EQ(gaps, std::vector<std::int64_t>{100000});
    EXPECT_EQ(silenceTimes, std::vector<std::int64_t>{0});
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(1024)), 100000);

    // This callback requests no stamp for silence, and the block after the hole must still land on
    // 100000.
    AudioSynchronizer quiet([](std::int64_t) {});
    quiet.ProcessPacket(Packet(-21333, 21333, 1, 1024));
    quiet.ProcessPacket(Packet(100000, 21333));
    EXPECT_EQ(quiet.GetTimeStamp(Block(1024)), 100000);
}

// The callback here produces no silence at all, yet an hour-long hole moves the clock from 21333
// to 3600000000. The clock must not depend on how many samples the callback stamps.
TEST_F(Synchronizer, TheClockMovesByTheWholeHoleWhateverTheSilence)
{
    AudioSynchronizer quiet([](std::int64_t) {});
    quiet.ProcessPacket(Packet(0, 21333));
    quiet.GetTimeStamp(Block(1024));
    quiet.ProcessPacket(Packet(3600000000LL, 21333));
    EXPECT_EQ(quiet.GetTimeStamp(Block(1024)), 3600000000LL);
    // Times at the ends of the range saturate.
    quiet.ProcessPacket(Packet(std::numeric_limits<std::int64_t>::max() - 10, 21333));
    EXPECT_EQ(quiet.GetTimeStamp(Block(1024)), std::numeric_limits<std::int64_t>::max() - 10);
    EXPECT_EQ(quiet.GetTimeStamp(Block(1024)), std::numeric_limits<std::int64_t>::max());
}

// After fifty packets of 20 ms the time jumps from 980000 back to 0. That is taken as a new start,
// not as a hole or an overlap: the next block is stamped 0 although the clock had reached 1000000.
// Blocks of 960 samples at 48000 Hz match the 20 ms exactly.
TEST_F(Synchronizer, ARewoundSourceStartsAfresh)
{
    for (std::int64_t time = 0; time < 1000000; time += 20000) {
        synchronizer.ProcessPacket(Packet(time, 20000, static_cast<std::uint8_t>(time / 20000)));
        synchronizer.GetTimeStamp(Block(960));
    }
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(0, 20000)), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(960)), 0);
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(20000, 20000, 2)), AudioSynchronizer::Decode);
    EXPECT_TRUE(gaps.empty());
}

// Dropping goes by the identity of the packet object. A second object with equal time, duration
// and bytes is decoded, since a looping source may deliver exactly that.
TEST_F(Synchronizer, OnlyTheSamePacketAgainIsDropped)
{
    const auto packet = Packet(0, 20000, 7);
    EXPECT_EQ(synchronizer.ProcessPacket(packet), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.ProcessPacket(packet), AudioSynchronizer::Drop);
    // A rewound source after a single packet: its first packet again, as a new object.
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(0, 20000, 7)), AudioSynchronizer::Decode);
}

// The untimed packet moves the expected end from 20000 to 40000 by its duration, so the packet at
// 40000 fits without a hole. One lacking a duration as well makes the end unknown, and the jump to
// 500000 then has nothing to be measured against.
TEST_F(Synchronizer, UntimedPacketsMeasureNothingButCarryTheEnd)
{
    synchronizer.ProcessPacket(Packet(0, 20000));
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(kNoTime, 20000)), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(40000, 20000)), AudioSynchronizer::Decode) << "no hole";
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(kNoTime, kNoTime)), AudioSynchronizer::Decode);
    EXPECT_EQ(synchronizer.ProcessPacket(Packet(500000, 20000)), AudioSynchronizer::Decode) << "end unknown";
    EXPECT_TRUE(gaps.empty());
}

// 960 samples at 48000 Hz and 882 at 44100 Hz both last 20000 us, so a change of rate must keep
// the time reached and count on at the new rate.
TEST_F(Synchronizer, ANewRateGoesOnFromTheClock)
{
    synchronizer.ProcessPacket(Packet(0, 20000));
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(960)), 0);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(882, 44100)), 20000);
    EXPECT_EQ(synchronizer.GetTimeStamp(Block(882, 44100)), 40000);
}

// Tied to frames: what a packet changes waits for the first frame of that packet or a later one.
struct FrameTiedSynchronizer : ::testing::Test {
    std::vector<std::int64_t> silenceTimes;
    AudioSynchronizer synchronizer{[this](std::int64_t gap) {
                                       silenceTimes.push_back(synchronizer.GetTimeStamp(
                                           Block(static_cast<int>(gap * 48 / 1000))));
                                   },
                                   AudioSynchronizer::Ties::ToFrames};

    // Feeds one packet and returns its serial, which a test hands to Frame later, as a decoder
    // with delay would. The fill byte varies with the time in milliseconds.
    std::uint64_t Show(std::int64_t time, std::int64_t duration = 20000)
    {
        EXPECT_NE(synchronizer.ProcessPacket(Packet(time, duration, static_cast<std::uint8_t>(time / 1000))),
                  AudioSynchronizer::Drop);
        return synchronizer.GetPacketSerial();
    }
    // Stands for one decoded frame of 960 samples, 20 ms. BeginFrame comes first because it
    // applies the changes waiting up to this serial, and the time stamp must already reflect them.
    std::int64_t Frame(std::uint64_t serial, std::int64_t frameTime = kNoTime)
    {
        synchronizer.BeginFrame(serial, frameTime);
        return synchronizer.GetTimeStamp(Block(960));
    }
};

TEST_F(FrameTiedSynchronizer, AHoleWaitsForTheFramesOfItsPacket)
{
    // Three packets held back by the decoder, a hole of 500 ms before the third.
    const std::uint64_t first = Show(0);
    const std::uint64_t second = Show(20000);
    const std::uint64_t third = Show(540000);
    EXPECT_EQ(first, 1U);
    EXPECT_TRUE(silenceTimes.empty()) << "nothing before the frames come out";
    EXPECT_EQ(Frame(first), 0);
    EXPECT_EQ(Frame(second), 20000);
    EXPECT_TRUE(silenceTimes.empty());
    // The second packet ends at 40000 and the third starts at 540000. The silence is requested
    // within this call, at 40000, before the frame gets its stamp.
    EXPECT_EQ(Frame(third), 540000);
    EXPECT_EQ(silenceTimes, std::vector<std::int64_t>{40000});
}

// Serial 0 names no packet, as the first one shown gets 1. The start at 0 and the 500000 us hole
// are then applied together before any frame, so the silence begins at 0 and the frame follows at
// 500000, not at the 540000 of the packet behind the hole.
TEST_F(FrameTiedSynchronizer, UnknownSerialsApplyEverythingShown)
{
    Show(0);
    Show(20000);
    Show(540000);
    // As when tied to packets: the hole applies before the first frame, from the anchor on.
    EXPECT_EQ(Frame(0), 500000);
    EXPECT_EQ(silenceTimes, std::vector<std::int64_t>{0});
}

// The frame's own time counts just once after a new start. The first frame begins at 2500 and
// lasts 20000 us, so the second gets 22500 even though the decoder reports 20000 for it.
TEST_F(FrameTiedSynchronizer, TheFirstFrameAfterAnAnchorTakesTheDecodersTime)
{
    // The decoder dropped 120 samples (2500 us) that no packet announced.
    const std::uint64_t first = Show(0);
    EXPECT_EQ(Frame(first, 2500), 2500);
    EXPECT_EQ(Frame(Show(20000), 20000), 22500) << "later frames follow the sample clock";
    // A rewound source anchors afresh; a frame without a time keeps the packet's.
    EXPECT_EQ(Frame(Show(0), kNoTime), 0);
}

// The hole before the held packet has not been applied when Reset comes, and it must not show up
// later. Serials keep rising so that a late frame of an old packet cannot be mistaken for one of a
// new packet.
TEST_F(FrameTiedSynchronizer, ResetForgetsWhatWaits)
{
    Show(0);
    const std::uint64_t held = Show(540000);
    synchronizer.Reset(1000000);
    const std::uint64_t next = Show(1000000);
    EXPECT_GT(next, held) << "serials count on over Reset";
    EXPECT_EQ(Frame(next), 1000000);
    EXPECT_TRUE(silenceTimes.empty());
}

// No frame ever arrives, so changes pile up: one start and kMaxPendingChanges + 3 holes of 980000
// us each. That is four more than may wait, so the four oldest are applied during ProcessPacket;
// the start makes no silence, which leaves three callbacks.
TEST_F(FrameTiedSynchronizer, ADecoderThatNeverOutputsCannotMakeTheListGrow)
{
    Show(0);
    for (std::size_t i = 1; i <= AudioSynchronizer::kMaxPendingChanges + 3; ++i) {
        Show(static_cast<std::int64_t>(i) * 1000000);
    }
    // The anchor and three holes were applied at once, oldest first.
    EXPECT_EQ(silenceTimes.size(), 3U);
}

} // namespace
