/*
 * Feeds scripted frames through the video engine base class and checks which frames come out and
 * with what times. The engine holds each frame back until a later one fixes its duration, drops
 * frames that end before the reset position, and sends interlaced frames through a deinterlacer
 * when an uploader is present. EngineRig wires an engine to recording effects, and its Run feeds
 * packets and then drains. Tables cover ordinary streams, extreme times and settings; the single
 * tests step through resets, flushes, the HEVC helper and the uploader's lifetime.
 */
#include "Codecs/Quodrin/ScriptedVideoEngine.h"

#include <Proc/Codecs/Quodrin/HEVCDecoderHelper.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Settings.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace QuodrinVideoTest;

using Output = std::pair<std::int64_t, std::int64_t>; // time stamp, duration

// Holding keeps its first input and answers from the second on, AnswersFirst answers at once, and
// None makes the factory return null. Holding must stay first, because a test passes {} for it.
enum class DeinterlacerKind { Holding, AnswersFirst, None };
// None must stay first, because a test passes {} to mean it.
enum class UploaderKind { None, Recording, WrongClass };

// A factory of recording effects and an engine opened on a video format.
struct EngineRig {
    // Both factory callbacks capture this, so a rig has to stay where it was built; a moved rig
    // would leave them pointing at the old object.
    explicit EngineRig(UploaderKind uploaderKind = UploaderKind::None,
                       DeinterlacerKind deinterlacerKind = DeinterlacerKind::Holding,
                       boost::rational<std::int64_t> frameRate = {25, 1}, const std::string& codecId = "h264")
        : factory(StandIns::EffectFactory::Create())
    {
        factory->SetVideoEffect(SettingsDeinterlace::CLASS_ID,
                                [this, deinterlacerKind]() -> boost::intrusive_ptr<IOneInputEffectVideo> {
                                    // Counts requests, not objects: a factory that returns null is
                                    // still counted, and is asked again for the next interlaced
                                    // frame.
                                    ++deinterlacersMade;
                                    if (deinterlacerKind == DeinterlacerKind::None) {
                                        return nullptr;
                                    }
                                    // The same object is returned on each request, so its call
                                    // count runs on over the whole test.
                                    deinterlacer->answersFirst = deinterlacerKind == DeinterlacerKind::AnswersFirst;
                                    return deinterlacer;
                                });
        factory->SetVideoEffect(SettingsFrameUploader::CLASS_ID,
                                [this, uploaderKind]() -> boost::intrusive_ptr<IOneInputEffectVideo> {
                                    ++uploadersMade;
                                    switch (uploaderKind) {
                                    case UploaderKind::Recording:
                                        return uploader;
                                    case UploaderKind::WrongClass:
                                        // A working effect, but not of the class the engine needs
                                        // for uploading, so the engine must treat it as no
                                        // uploader.
                                        return new PlainVideoEffect();
                                    case UploaderKind::None:
                                        break;
                                    }
                                    return nullptr;
                                });
        engine = std::make_unique<ScriptedVideoEngine>(factory);
        format = Conf::CreateFormatCodecVideo();
        format->SetCodecID(codecId);
        format->SetFrameRate(frameRate);
        format->SetPixelFormat(PixFmt::YUV420P);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(engine->Open(format, {ImplNames::FFMPEG}));
        if (uploaderKind != UploaderKind::None) {
            engine->EnableFrameUploader(true);
        }
    }

    // Feeds the packets, then drains; the frames handed out, in order.
    std::vector<Output> Run(const std::vector<std::int64_t>& packets)
    {
        std::vector<Output> outputs;
        for (const std::int64_t timeStamp : packets) {
            // While packets are fed, null only means that no frame is ready yet, so the loop goes
            // on.
            if (const auto frame = engine->Decode(MakePacket(timeStamp))) {
                outputs.emplace_back(frame->GetTimeStamp(), frame->GetDuration());
            }
        }
        // During the drain null means the end. The engine must therefore not return null while it
        // still has frames to give.
        while (const auto frame = engine->Decode(nullptr)) {
            outputs.emplace_back(frame->GetTimeStamp(), frame->GetDuration());
        }
        return outputs;
    }

    boost::intrusive_ptr<StandIns::EffectFactory> factory;
    boost::intrusive_ptr<RecordingDeinterlacer> deinterlacer = new RecordingDeinterlacer();
    boost::intrusive_ptr<RecordingUploader> uploader = new RecordingUploader();
    int deinterlacersMade = 0;
    int uploadersMade = 0;
    boost::intrusive_ptr<Conf::IFormatCodecVideo> format;
    // Declared last and so destroyed first, while the factory and the effects it uses still exist.
    std::unique_ptr<ScriptedVideoEngine> engine;
};

// One row of the table. The defaults describe the plainest run: no reset, no uploader, no
// deinterlacer requested and 25 frames per second.
struct DecodeCase {
    const char* name;
    std::map<std::int64_t, std::vector<FrameScript>> script{}; // packet time stamp -> frames
    // Left empty, the script's own time stamps are fed in ascending order.
    std::vector<std::int64_t> packets{};
    std::vector<Output> expected{};
    // Empty means that Reset is not called at all, which differs from a reset to 0.
    std::optional<std::int64_t> reset{};
    UploaderKind uploader = UploaderKind::None;
    DeinterlacerKind deinterlacer = DeinterlacerKind::Holding;
    std::set<int> deinterlacerClears{};
    int deinterlacersMade = 0;
    // Checked only when set, for cases where the outputs alone would not show an extra or a
    // missing input.
    std::optional<int> deinterlacerCalls{};
    boost::rational<std::int64_t> frameRate{25, 1};
};

// One frame per packet at the packet's time stamp.
std::map<std::int64_t, std::vector<FrameScript>> Frames(std::initializer_list<FrameScript> frames)
{
    std::map<std::int64_t, std::vector<FrameScript>> script;
    for (const FrameScript& frame : frames) {
        // Frames with the same time stamp end up behind one packet, in the order given.
        script[frame.timeStamp].push_back(frame);
    }
    return script;
}

// The map is sorted by key, so the packets always come out in ascending time order.
std::vector<std::int64_t> Times(const std::map<std::int64_t, std::vector<FrameScript>>& script)
{
    std::vector<std::int64_t> times;
    for (const auto& [timeStamp, frames] : script) {
        times.push_back(timeStamp);
    }
    return times;
}

// A nonzero second field in a frame script makes the frame interlaced; one left out makes it
// progressive.
constexpr std::uint32_t kTop = 1;

std::vector<DecodeCase> DecodeCases()
{
    std::vector<DecodeCase> cases;
    {
        // The first two durations are the distances to the next frame. The last frame has no
        // successor and gets one period: 1000000 / 25 = 40000.
        DecodeCase c{"HoldBackDurationsAndOnePeriodAtTheEnd"};
        c.script = Frames({{0}, {40000}, {80000}});
        c.expected = {{0, 40000}, {40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // 1000000 * 1001 / 30000 = 33366.67, rounded to the nearest.
        DecodeCase c{"PeriodAtTheEndFromAnNtscRate"};
        // The first duration is the difference of the time stamps; only the second one comes from
        // the frame rate.
        c.script = Frames({{0}, {33367}});
        c.frameRate = {30000, 1001};
        c.expected = {{0, 33367}, {33367, 33367}};
        cases.push_back(c);
    }
    {
        // Using the second frame at 40000 would give the held one a duration of 0. It is dropped
        // instead, and the held frame waits for 80000, which makes its duration 40000.
        DecodeCase c{"EqualTimeStampDroppedHeldFrameWaits"};
        c.script = {{0, {{0}}}, {40000, {{40000}, {40000}}}, {80000, {{80000}}}};
        c.expected = {{0, 40000}, {40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // The frame at 0 lasts until 40000, before the position 50000, and is dropped. The one at
        // 40000 lasts until 80000, so it covers the position and keeps its own start time.
        DecodeCase c{"ResetKeepsTheFrameCoveringThePosition"};
        c.script = Frames({{0}, {40000}, {80000}});
        c.reset = 50000;
        c.expected = {{40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"InterlacedFramesBeforeTheResetDroppedLikeProgressiveOnes"};
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}});
        c.reset = 50000;
        c.expected = {{40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // The frame at 0 primes the deinterlacer; its answer (stamped 0) while the covering frame
        // goes in is thrown away, so the first frame out is the covering one.
        DecodeCase c{"PrimerAnswerAfterTheResetThrownAway"};
        // Traced by deinterlacer calls: 1 takes the primer 0 and answers nothing, 2 takes 40000
        // and its answer stamped 0 is discarded, 3 takes 80000 and gives 40000, 4 takes 120000 and
        // gives 80000.
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000, kTop}});
        c.reset = 50000;
        c.uploader = UploaderKind::Recording;
        c.deinterlacersMade = 1;
        c.deinterlacerCalls = 4;
        c.expected = {{40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // Answering the primer itself at once: that answer is from before the target too.
        DecodeCase c{"PrimerAnsweredAtOnceThrownAway"};
        // Here call 1 already answers, and call 2 answers with the primer's time 0. Both are
        // discarded, so the outputs match those of the holding deinterlacer.
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000, kTop}});
        c.reset = 50000;
        c.uploader = UploaderKind::Recording;
        c.deinterlacer = DeinterlacerKind::AnswersFirst;
        c.deinterlacersMade = 1;
        c.deinterlacerCalls = 4;
        c.expected = {{40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // Only the one frame before the covering frame primes; earlier ones never reach the
        // deinterlacer.
        DecodeCase c{"OnlyTheFrameBeforeTheCoveringOnePrimes"};
        // The frames at 0 and 40000 both end before 90000, and the later one replaces the earlier
        // as primer. The calls are then 40000, 80000, 120000 and 160000; a fifth would mean that 0
        // went in as well.
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000, kTop}, {160000, kTop}});
        c.reset = 90000;
        c.uploader = UploaderKind::Recording;
        c.deinterlacersMade = 1;
        c.deinterlacerCalls = 4;
        c.expected = {{80000, 40000}, {120000, 40000}};
        cases.push_back(c);
    }
    {
        // Progressive frames on both sides of the position: nothing to prime.
        DecodeCase c{"ProgressiveFramesPrimeNothing"};
        c.script = Frames({{0}, {40000}, {80000}, {120000}});
        c.reset = 50000;
        c.uploader = UploaderKind::Recording;
        c.deinterlacerCalls = 0;
        c.expected = {{40000, 40000}, {80000, 40000}, {120000, 40000}};
        cases.push_back(c);
    }
    {
        // The position starts at 0, and the first frame lasts exactly until 0. Ending at the
        // position is not covering it, so the frame is dropped.
        DecodeCase c{"FramesEndingAtZeroDroppedBeforeAnyReset"};
        c.script = Frames({{-40000}, {0}, {40000}});
        c.expected = {{0, 40000}, {40000, 40000}};
        cases.push_back(c);
    }
    {
        // The last frame ends at 80000, well before the position, but is handed out all the same,
        // so a seek past the end still shows a picture.
        DecodeCase c{"LastFrameAtTheEndWhateverItsTime"};
        c.script = Frames({{0}, {40000}});
        c.reset = 200000;
        c.expected = {{40000, 40000}};
        cases.push_back(c);
    }
    {
        // Deinterlacing needs an uploader. Without one the factory is not even asked, and the
        // expected count stays at its default of 0.
        DecodeCase c{"InterlacedWithoutUploaderNotDeinterlaced"};
        c.script = Frames({{0, kTop}, {40000, 2}});
        c.expected = {{0, 40000}, {40000, 40000}};
        cases.push_back(c);
    }
    {
        // The first interlaced frame starts deinterlacing; the progressive one after it goes
        // through as well. Each output has the times of the input before it.
        DecodeCase c{"DeinterlacerMadeOnceOutputsTakePreviousTimes"};
        // Input 40000 brings out the frame for 0, input 80000 the one for 40000 and input 120000
        // the one for 80000. The last input has no successor and stays inside the deinterlacer.
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000}});
        c.uploader = UploaderKind::Recording;
        c.deinterlacersMade = 1;
        c.expected = {{0, 40000}, {40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        // The decoder still has two frames when the input ends, and the deinterlacer holds the
        // first one it sees: the drain must go on.
        DecodeCase c{"DrainContinuesPastAFrameTheDeinterlacerHolds"};
        // In the drain, frame 0 goes into the deinterlacer and nothing comes out. Returning null
        // at that point would end Run's loop and lose both expected outputs.
        c.script = {{0, {{0, kTop}, {40000, kTop}, {80000, kTop}}}};
        c.uploader = UploaderKind::Recording;
        c.deinterlacersMade = 1;
        c.expected = {{0, 40000}, {40000, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"DeinterlacerClearingMidStream"};
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000, kTop}, {160000, kTop}});
        c.uploader = UploaderKind::Recording;
        // Call 3 takes 80000, and the answer for 40000 is lost. The remembered times still move
        // on, so call 4 is stamped 80000 and not 40000.
        c.deinterlacerClears = {3};
        c.deinterlacersMade = 1;
        c.expected = {{0, 40000}, {80000, 40000}, {120000, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"DeinterlacerClearingTheLastFrameEndsTheStream"};
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}});
        c.uploader = UploaderKind::Recording;
        // Call 3 takes the last frame, so nothing is left that could bring out another output and
        // the drain ends.
        c.deinterlacerClears = {3};
        c.deinterlacersMade = 1;
        c.expected = {{0, 40000}};
        cases.push_back(c);
    }
    {
        // No previous input to take times from: the output keeps its own.
        DecodeCase c{"DeinterlacerAnsweringItsFirstInputKeepsItsTimes"};
        c.script = Frames({{0, kTop}, {40000, kTop}});
        c.uploader = UploaderKind::Recording;
        c.deinterlacer = DeinterlacerKind::AnswersFirst;
        c.deinterlacersMade = 1;
        // The second answer takes the times of the first input, so the same pair appears twice.
        c.expected = {{0, 40000}, {0, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"FactoryWithoutDeinterlacerPassesFramesOn"};
        c.script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}});
        c.uploader = UploaderKind::Recording;
        c.deinterlacer = DeinterlacerKind::None;
        // One request for each of the three interlaced frames, since there is never a deinterlacer
        // to keep.
        c.deinterlacersMade = 3;
        c.expected = {{0, 40000}, {40000, 40000}, {80000, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"UploaderOfTheWrongClassIsNoUploader"};
        c.script = Frames({{0, kTop}, {40000, kTop}});
        c.uploader = UploaderKind::WrongClass;
        c.expected = {{0, 40000}, {40000, 40000}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"ZeroFrameRateLeavesTheLastFrameItsOwnDuration"};
        // The third field is the frame's own duration. A rate of 0 has no period to offer, so the
        // last frame keeps 12345, while the frame before it still gets the distance 40000.
        c.script = {{0, {{0}}}, {40000, {{40000, 0, 12345}}}};
        c.frameRate = {0, 1};
        c.expected = {{0, 40000}, {40000, 12345}};
        cases.push_back(c);
    }
    {
        DecodeCase c{"NegativeFrameRateLeavesTheLastFrameItsOwnDuration"};
        c.script = {{0, {{0}}}, {40000, {{40000, 0, 12345}}}};
        c.frameRate = {-25, 1};
        c.expected = {{0, 40000}, {40000, 12345}};
        cases.push_back(c);
    }
    return cases;
}

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, FramesHandedOut)
{
    const DecodeCase& c = GetParam();
    EngineRig rig(c.uploader, c.deinterlacer, c.frameRate);
    // The script and the clearing calls must be in place before Run, which feeds the whole stream.
    rig.deinterlacer->clearOnCalls = c.deinterlacerClears;
    rig.engine->script = c.script;
    if (c.reset) {
        rig.engine->Reset(*c.reset);
    }
    EXPECT_EQ(rig.Run(c.packets.empty() ? Times(c.script) : c.packets), c.expected);
    EXPECT_EQ(rig.deinterlacersMade, c.deinterlacersMade);
    if (c.deinterlacerCalls) {
        EXPECT_EQ(rig.deinterlacer->calls, *c.deinterlacerCalls);
    }
    EXPECT_TRUE(rig.engine->queue.empty()) << "every decoded frame was asked for";
    if (c.uploader == UploaderKind::Recording) {
        for (const std::string& label : rig.uploader->labels) {
            // Each label tells who produced a frame that reached the uploader. Once a deinterlacer
            // exists, no frame may reach it straight from the decoder.
            EXPECT_EQ(label, c.deinterlacersMade > 0 && c.deinterlacer != DeinterlacerKind::None ? "deinterlacer"
                                                                                                    : "decoder");
        }
    }
}

// GoogleTest builds the test names from the case names, so these must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DecoderInternalVideo, DecodeTable, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& param) { return param.param.name; });

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct AbsurdTimesCase {
    const char* name;
    std::vector<std::int64_t> frames; // one per packet, in decoding order
    std::vector<Output> expected;
};

class AbsurdTimes : public testing::TestWithParam<AbsurdTimesCase> {};

// Times from a file are untrusted: distances saturate instead of overflowing.
TEST_P(AbsurdTimes, NeitherOverflowNorCrash)
{
    const AbsurdTimesCase& c = GetParam();
    EngineRig rig;
    rig.engine->framesFromPackets = true;
    std::vector<std::int64_t> packets;
    for (std::size_t index = 0; index < c.frames.size(); ++index) {
        // The packet's time stamp is just its index and serves as the script's key, so frame times
        // can be missing or run backwards while the packets stay in order.
        const auto packet = static_cast<std::int64_t>(index);
        rig.engine->script[packet] = {{c.frames[index]}};
        packets.push_back(packet);
    }
    EXPECT_EQ(rig.Run(packets), c.expected);
}

// Frames without a time, or with one earlier than the held frame, are dropped. From -kMax to kMax
// the true distance is twice kMax and saturates to kMax. That first frame is still handed out,
// although its start plus the saturated duration is 0, because its successor lies beyond the
// position.
INSTANTIATE_TEST_SUITE_P(
    DecoderInternalVideo, AbsurdTimes,
    testing::Values(AbsurdTimesCase{"MissingTimeFirst", {kNoTime, 0, 40000}, {{0, 40000}, {40000, 40000}}},
                    AbsurdTimesCase{"MissingTimeLater", {0, kNoTime, 40000}, {{0, 40000}, {40000, 40000}}},
                    AbsurdTimesCase{"NearTheTop", {kMax - 10, kMax}, {{kMax - 10, 10}, {kMax, 40000}}},
                    AbsurdTimesCase{"FromBottomToTop", {-kMax, kMax}, {{-kMax, kMax}, {kMax, 40000}}},
                    AbsurdTimesCase{"Backwards", {kMax, 0, -kMax}, {{kMax, 40000}}}),
    [](const testing::TestParamInfo<AbsurdTimesCase>& param) { return param.param.name; });

TEST(DecoderInternalVideo, PacketOfTheFirstFrameGivesNothing)
{
    EngineRig rig;
    rig.engine->framesFromPackets = true;
    EXPECT_EQ(rig.engine->Decode(MakePacket(0)), nullptr);
    const auto first = rig.engine->Decode(MakePacket(40000));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetTimeStamp(), 0);
    rig.engine->Reset(0);
    // Had the frame at 40000 survived the reset, this packet would have completed it and returned
    // it.
    EXPECT_EQ(rig.engine->Decode(MakePacket(80000)), nullptr) << "the reset forgot the held frame";
    EXPECT_EQ(rig.engine->Decode(MakePacket(120000))->GetTimeStamp(), 80000);
}

// Deinterlacing stays on until a reset or flush; the deinterlacer itself is kept and reset.
class DeinterlacingEnds : public testing::TestWithParam<bool> {};

TEST_P(DeinterlacingEnds, AtResetOrFlush)
{
    const bool reset = GetParam();
    EngineRig rig(UploaderKind::Recording);
    rig.engine->framesFromPackets = true;
    rig.engine->script = Frames({{0, kTop}, {40000, kTop}});
    for (const std::int64_t timeStamp : {0, 40000, 80000, 120000}) {
        (void)rig.engine->Decode(MakePacket(timeStamp));
    }
    // The fourth frame is still held back, so three have gone in. The third is progressive and
    // went in because deinterlacing was already on.
    EXPECT_EQ(rig.deinterlacer->calls, 3);
    if (reset) {
        rig.engine->Reset(160000);
    } else {
        rig.engine->Flush();
    }
    EXPECT_EQ(rig.deinterlacer->resets, 1);
    const std::vector<Output> after = rig.Run({200000, 240000, 280000});
    EXPECT_EQ(after, (std::vector<Output>{{200000, 40000}, {240000, 40000}, {280000, 40000}}));
    EXPECT_EQ(rig.deinterlacer->calls, 3) << "progressive frames after the reset bypass the deinterlacer";
    EXPECT_EQ(rig.deinterlacersMade, 1);
    // Reset moves the position to its argument, whereas Flush leaves it where it was.
    EXPECT_EQ(rig.engine->m_position, reset ? 160000 : 0);
}

INSTANTIATE_TEST_SUITE_P(DecoderInternalVideo, DeinterlacingEnds, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Reset" : "Flush"; });

// A frame dropped before one reset never primes the deinterlacer after the next reset or a
// flush: those start without a primer.
class PrimerForgotten : public testing::TestWithParam<bool> {};

TEST_P(PrimerForgotten, AtResetOrFlush)
{
    const bool reset = GetParam();
    EngineRig rig(UploaderKind::Recording);
    rig.engine->script = Frames({{0, kTop}, {40000, kTop}, {80000, kTop}, {120000, kTop}, {160000, kTop}});
    rig.engine->Reset(50000);
    // The frame at 0 ends before the position: dropped, kept as the primer.
    EXPECT_EQ(rig.engine->Decode(MakePacket(0)), nullptr);
    // This packet completes the frame at 0, which is dropped. The frame at 40000 is now held, so
    // the primer has not been used yet.
    EXPECT_EQ(rig.engine->Decode(MakePacket(40000)), nullptr);
    EXPECT_EQ(rig.deinterlacer->calls, 0);
    if (reset) {
        rig.engine->Reset(50000);
    } else {
        rig.engine->Flush();
    }
    EXPECT_EQ(rig.Run({80000, 120000, 160000}), (std::vector<Output>{{80000, 40000}, {120000, 40000}}));
    // The count is the telling check: a leftover primer would add a fourth call, but its answer
    // would be discarded and the outputs would look the same.
    EXPECT_EQ(rig.deinterlacer->calls, 3) << "no primer went in";
}

INSTANTIATE_TEST_SUITE_P(DecoderInternalVideo, PrimerForgotten, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Reset" : "Flush"; });

TEST(DecoderInternalVideo, PacketDroppedByTheHelperKeepsTheHeldFrame)
{
    EngineRig rig(UploaderKind::None, DeinterlacerKind::Holding, {25, 1}, Conf::IFormatCodecVideo::CODEC_ID_H265);
    ASSERT_NE(dynamic_cast<Codec::HEVCDecoderHelper*>(rig.engine->m_helper.get()), nullptr);
    rig.engine->framesFromPackets = true;
    rig.engine->Reset(40000);
    // The first packet only fills the held frame, which the next packet must leave untouched.
    EXPECT_EQ(rig.engine->Decode(MakePacket(80000, 0x3)), nullptr);
    EXPECT_EQ(rig.engine->Decode(MakePacket(40000, 0x18)), nullptr);
    // Null from the previous call could also mean that the held frame was lost, so it is looked at
    // directly.
    ASSERT_NE(rig.engine->m_heldFrame, nullptr);
    EXPECT_EQ(rig.engine->m_heldFrame->GetTimeStamp(), 80000);
    const auto frame = rig.engine->Decode(MakePacket(120000));
    ASSERT_NE(frame, nullptr);
    // Stretched back to the reset time by the helper.
    EXPECT_EQ(frame->GetTimeStamp(), 40000);
    // The frame runs until 120000 and now starts at 40000, hence 80000 and not the 40000 between
    // the two time stamps.
    EXPECT_EQ(frame->GetDuration(), 80000);
    // The packet at 40000 is absent, which shows that the helper dropped it before the engine
    // decoded it.
    EXPECT_EQ(rig.engine->decodedPackets, (std::vector<std::int64_t>{80000, 120000}));
}

TEST(DecoderInternalVideo, OpenChoosesTheHelperByCodec)
{
    // The temporary rig lives until the end of the full expression, so the raw helper pointer is
    // still valid when it is compared.
    EXPECT_NE(dynamic_cast<Codec::HEVCDecoderHelper*>(
                  EngineRig({}, {}, {25, 1}, Conf::IFormatCodecVideo::CODEC_ID_H265).engine->m_helper.get()),
              nullptr);
    EXPECT_EQ(EngineRig({}, {}, {25, 1}, "h264").engine->m_helper, nullptr);

    ScriptedVideoEngine failing(StandIns::EffectFactory::Create());
    failing.openResult = false;
    auto format = Conf::CreateFormatCodecVideo();
    format->SetCodecID(Conf::IFormatCodecVideo::CODEC_ID_H265);
    EXPECT_FALSE(failing.Open(format, {ImplNames::FFMPEG}));
    // A failed Open leaves no helper behind, even for a codec that would get one.
    EXPECT_EQ(failing.m_helper, nullptr);
}

TEST(DecoderInternalVideo, EnableFrameUploaderMakesOneAndReleasesIt)
{
    EngineRig rig;
    EXPECT_EQ(rig.uploadersMade, 0);
    rig.engine->EnableFrameUploader(true);
    EXPECT_EQ(rig.engine->m_frameUploader, nullptr) << "the factory made none";
    rig.engine->EnableFrameUploader(true);
    EXPECT_EQ(rig.uploadersMade, 2) << "asked again while there is none";

    // The rig's constructor has already enabled the uploader, so the count starts at 1 and
    // enabling it again must not ask the factory.
    EngineRig recording(UploaderKind::Recording);
    EXPECT_EQ(recording.engine->m_frameUploader, recording.uploader);
    recording.engine->EnableFrameUploader(true);
    EXPECT_EQ(recording.uploadersMade, 1);
    recording.engine->EnableFrameUploader(false);
    EXPECT_EQ(recording.engine->m_frameUploader, nullptr);
}

// The uploader is expected when GPU frames are allowed and the input has at least the required
// bits per component.
struct SettingsCase {
    const char* name;
    PixFmt inputFormat;
    bool gpuAllowed;
    std::uint64_t minColorDepth;
    bool uploader;
};

class ApplySettingsTable : public testing::TestWithParam<SettingsCase> {};

TEST_P(ApplySettingsTable, SwitchesTheUploader)
{
    const SettingsCase& c = GetParam();
    // The rig starts with an uploader, so the rows that expect none show that an existing one is
    // released.
    EngineRig rig(UploaderKind::Recording);
    // Changed after Open, through the rig's pointer to the format the engine was opened with; the
    // expected results rest on ApplySettings seeing the new value.
    rig.format->SetPixelFormat(c.inputFormat);
    rig.engine->framesFromPackets = true;
    (void)rig.engine->Decode(MakePacket(0));
    // There must be a held frame now, or finding none after the settings would prove nothing.
    ASSERT_NE(rig.engine->m_heldFrame, nullptr);
    const int opened = rig.engine->openInternalCalls;

    SettingsVideoDecoder settings;
    settings.SetGPUFrameAllowed(c.gpuAllowed);
    settings.SetMinColorDepth(c.minColorDepth);
    rig.engine->ApplySettings(settings);
    EXPECT_EQ(rig.engine->m_frameUploader != nullptr, c.uploader);
    EXPECT_EQ(rig.engine->m_heldFrame, nullptr) << "settings flush the engine";
    EXPECT_EQ(rig.engine->openInternalCalls, opened + 1);
}

// Depths against requirements: 8 >= 8 keeps the uploader, 8 < 10 drops it, 10 >= 10 keeps it, and
// a missing format counts as 0, which fails against 1 but meets 0.
INSTANTIATE_TEST_SUITE_P(DecoderInternalVideo, ApplySettingsTable,
                         testing::Values(SettingsCase{"GpuAllowedDeepEnough", PixFmt::YUV420P, true, 8, true},
                                         SettingsCase{"GpuNotAllowed", PixFmt::YUV420P, false, 0, false},
                                         SettingsCase{"InputShallowerThanRequired", PixFmt::YUV420P, true, 10, false},
                                         SettingsCase{"TenBitInput", PixFmt::YUV420P10, true, 10, true},
                                         SettingsCase{"NoInputFormatCountsAsZeroBits", PixFmt::None, true, 1, false},
                                         SettingsCase{"NoInputFormatNoRequirement", PixFmt::None, true, 0, true}),
                         [](const testing::TestParamInfo<SettingsCase>& param) { return param.param.name; });

TEST(DecoderInternalVideo, ApplySettingsRefusesOtherSettings)
{
    struct OtherSettings final : Settings {
        std::string GetClassID() const override { return "other"; }
        std::unique_ptr<Settings> Clone() const override { return std::make_unique<OtherSettings>(); }
    };
    EngineRig rig(UploaderKind::Recording);
    EXPECT_THROW(rig.engine->ApplySettings(OtherSettings()), std::bad_cast);
    // The uploader from the constructor is still there, so the refused settings have not switched
    // it off.
    EXPECT_NE(rig.engine->m_frameUploader, nullptr);
}

} // namespace
