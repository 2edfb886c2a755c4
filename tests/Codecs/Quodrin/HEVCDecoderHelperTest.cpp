/*
 * Tests how leading HEVC packets are dropped after a reset and how the first frame is stretched
 * over the gap they leave. A table of scripted steps drives one helper per case, and the order
 * matters because a result depends on the resets, packets and frames before it. Separate tests
 * cover the base helper, which changes nothing, and the factory that picks a helper by codec. The
 * last tests read a real open-GOP clip, first to check the flags the source puts on its packets,
 * then to count the leading packets that reach a scripted engine with and without the helper.
 */
#include "Codecs/Quodrin/ScriptedVideoEngine.h"

#include <Proc/Codecs/Quodrin/DecoderHelperVideo.h>
#include <Proc/Codecs/Quodrin/HEVCDecoderHelper.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace QuodrinVideoTest;

struct ResetTo {
    std::int64_t time;
};
struct PacketIn {
    std::uint32_t flags;
    std::int64_t timeStamp;
    // False means FilterPacket must return null for this packet.
    bool passes;
};
struct FrameOut {
    std::int64_t timeStamp;
    std::int64_t duration;
    std::int64_t expectedTimeStamp;
    std::int64_t expectedDuration;
};
using Step = std::variant<ResetTo, PacketIn, FrameOut>;

// The name becomes part of the generated test name, so it must be unique in the table and hold no
// spaces or punctuation.
struct HelperCase {
    const char* name;
    std::vector<Step> steps;
};

// The frame a step expects unchanged.
FrameOut Unchanged(std::int64_t timeStamp, std::int64_t duration)
{
    return {timeStamp, duration, timeStamp, duration};
}

class HEVCHelperTable : public testing::TestWithParam<HelperCase> {};

TEST_P(HEVCHelperTable, Steps)
{
    // One helper lives through the whole case, so its state carries over from step to step.
    boost::intrusive_ptr<Codec::HEVCDecoderHelper> helper = new Codec::HEVCDecoderHelper();
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        if (const auto* reset = std::get_if<ResetTo>(&step)) {
            helper->OnReset(reset->time);
        } else if (const auto* packet = std::get_if<PacketIn>(&step)) {
            const auto in = MakePacket(packet->timeStamp, packet->flags);
            // Once a reset has armed the helper, the first random access packet becomes the
            // anchor, and leading packets with an earlier time stamp are dropped. With the anchor
            // at 80000, a leading packet at 70000 is dropped while one at 80000 passes.
            const auto out = helper->FilterPacket(in);
            EXPECT_EQ(out != nullptr, packet->passes);
            if (out) {
                EXPECT_EQ(out, in) << "a passed packet is the packet itself";
            }
        } else {
            const auto& frame = std::get<FrameOut>(step);
            boost::intrusive_ptr<IDataVideo> video = new ScriptedFrame(frame.timeStamp, 0);
            // A ScriptedFrame starts with kNoTime as its duration, so the real one has to be set
            // before the helper sees it.
            video->SetDuration(frame.duration);
            // The first frame after a reset uses up the pending start even when it can't be
            // stretched. With a reset to 40000, a frame at 30000 stays as it is, and the next one
            // at 80000 then stays unchanged too.
            helper->AdjustFrame(video);
            EXPECT_EQ(video->GetTimeStamp(), frame.expectedTimeStamp);
            EXPECT_EQ(video->GetDuration(), frame.expectedDuration);
        }
    }
}

constexpr std::uint32_t kRap = 0x3;
// Contains both bits of kRap, so a test for kRap alone also matches this value; the two cases
// differ in the third bit.
constexpr std::uint32_t kIdr = 0x7;
// Both bits must be set for a packet to count as leading: 0x10 or 0x08 alone passes even before
// the anchor.
constexpr std::uint32_t kRasl = 0x18;

// Stretching moves the start back to the reset time and keeps the end. After a reset to 40000, a
// frame at 80000 lasting 40000 becomes one at 40000 lasting 80000, and both end at 120000. A reset
// at or after the anchor leaves nothing to stretch, yet earlier leading packets are still dropped.
INSTANTIATE_TEST_SUITE_P(
    HEVCDecoderHelper, HEVCHelperTable,
    testing::Values(
        HelperCase{"WithoutResetEverythingPasses",
                   {PacketIn{kRasl, 40000, true}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, true},
                    Unchanged(80000, 40000)}},
        HelperCase{"AnchorDropsLeadingPacketsAndStretchesTheFirstFrame",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, false},
                    PacketIn{kRasl, 60000, false}, FrameOut{80000, 40000, 40000, 80000}, Unchanged(120000, 40000)}},
        HelperCase{"LeadingPacketBeforeAnyAnchorPasses",
                   {ResetTo{40000}, PacketIn{kRasl, 20000, true}, PacketIn{kRap, 80000, true},
                    PacketIn{kRasl, 40000, false}}},
        HelperCase{"ResetAtTheAnchorRecordsNoPendingStart",
                   {ResetTo{80000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, false},
                    Unchanged(80000, 40000)}},
        HelperCase{"ResetAfterTheAnchorRecordsNoPendingStart",
                   {ResetTo{100000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, false},
                    Unchanged(80000, 40000)}},
        HelperCase{"IdrEndsTheArmedPeriod",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kIdr, 160000, true},
                    PacketIn{kRasl, 40000, true}}},
        HelperCase{"PendingStartNotBeforeTheFrameIsConsumedAnyway",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, false},
                    Unchanged(30000, 10000), Unchanged(80000, 40000)}},
        HelperCase{"RandomAccessFlagWinsOverLeading",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRap | kRasl, 40000, true}}},
        HelperCase{"LeadingPacketsNotEarlierThanTheAnchorPass",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 80000, true},
                    PacketIn{kRasl, 90000, true}}},
        HelperCase{"OnlyTheWholeMaskCounts",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{0x10, 40000, true},
                    PacketIn{0x08, 40000, true}, PacketIn{0x2, 40000, true}}},
        HelperCase{"TheFirstRandomAccessPointFixesTheAnchor",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRap, 200000, true},
                    PacketIn{kRasl, 100000, true}, PacketIn{kRasl, 70000, false}}},
        HelperCase{"PendingStartOncePerReset",
                   {ResetTo{40000}, PacketIn{kRap, 80000, true}, PacketIn{kRasl, 40000, false},
                    FrameOut{80000, 40000, 40000, 80000}, PacketIn{kRasl, 50000, false}, Unchanged(120000, 40000),
                    ResetTo{40000}, PacketIn{kRap, 200000, true}, PacketIn{kRasl, 100000, false},
                    FrameOut{200000, 40000, 40000, 200000}}}),
    [](const testing::TestParamInfo<HelperCase>& param) { return param.param.name; });

TEST(DecoderHelperVideo, PassesPacketsAndFramesAndRemembersTheReset)
{
    // Deriving gives the test access to m_resetTime, which shows that the base class stores the
    // reset time.
    struct Exposed final : Codec::DecoderHelperVideo {
        std::int64_t ResetTime() const { return m_resetTime; }
    };
    boost::intrusive_ptr<Exposed> helper = new Exposed();
    EXPECT_EQ(helper->GetRefCount(), 1u);
    EXPECT_EQ(helper->ResetTime(), kNoTime);
    helper->OnReset(123);
    EXPECT_EQ(helper->ResetTime(), 123);
    const auto packet = MakePacket(0, kRasl);
    EXPECT_EQ(helper->FilterPacket(packet), packet);
    boost::intrusive_ptr<IDataVideo> frame = new ScriptedFrame(500, 0);
    frame->SetDuration(40);
    // The second reference keeps the original frame alive, so comparing pointers shows reliably
    // whether AdjustFrame swapped it for another.
    const auto before = frame;
    helper->AdjustFrame(frame);
    EXPECT_EQ(frame, before);
    EXPECT_EQ(frame->GetTimeStamp(), 500);
    EXPECT_EQ(frame->GetDuration(), 40);
}

TEST(DecoderHelperVideo, OnlyHevcHasAHelperAndEachEngineItsOwn)
{
    for (const std::string codec : {"h264", "mpeg2video", "none", ""}) {
        auto format = Conf::CreateFormatCodecVideo();
        format->SetCodecID(codec);
        EXPECT_EQ(Codec::CreateDecoderHelper(format), nullptr) << codec;
    }
    EXPECT_EQ(Codec::CreateDecoderHelper(nullptr), nullptr);
    auto format = Conf::CreateFormatCodecVideo();
    format->SetCodecID(Conf::IFormatCodecVideo::CODEC_ID_H265);
    const auto first = Codec::CreateDecoderHelper(format);
    // A helper keeps per-stream state, so two engines sharing one would disturb each other's
    // anchor and pending start.
    const auto second = Codec::CreateDecoderHelper(format);
    ASSERT_NE(dynamic_cast<Codec::HEVCDecoderHelper*>(first.get()), nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetRefCount(), 1u);
}

const std::string kOpenGop = std::string(QUODRIN_TEST_DATA_DIR) + "/hevc_open_gop.mkv";

// First picture NAL unit type of each packet with a type other than TRAIL (0, 1), by pts in
// milliseconds, from:
//   ffmpeg -i tests/data/hevc_open_gop.mkv -map 0:v -c copy -bsf:v trace_headers -f null -
// 0: IDR_N_LP (20); 960, 1920: CRA (21); 880, 1840: RASL_R (9); 840, 920, 1800, 1880: RASL_N (8).
std::uint32_t ExpectedFlags(std::int64_t milliseconds)
{
    switch (milliseconds) {
    case 0:
        return 0x7;
    case 960:
    case 1920:
        return 0x3;
    case 840:
    case 880:
    case 920:
    case 1800:
    case 1840:
    case 1880:
        return 0x18;
    // Trailing pictures carry no flags, so an unlisted time stamp that does get a flag fails the
    // test.
    default:
        return 0;
    }
}

TEST(HEVCPacketSource, FlagsFollowTheFirstPictureOfEachPacket)
{
    const auto source = Media::FileRawStream::Open(kOpenGop, AVMEDIA_TYPE_VIDEO);
    int packets = 0;
    while (const auto packet = source->ReadPacket()) {
        ++packets;
        // Guards the division below, which would otherwise cut 840500 down to 840 and match the
        // wrong entry.
        ASSERT_EQ(packet->GetTimeStamp() % 1000, 0);
        EXPECT_EQ(packet->GetFlags(), ExpectedFlags(packet->GetTimeStamp() / 1000)) << packet->GetTimeStamp();
    }
    // Without the count, a source that ended early or returned nothing would pass the loop
    // unnoticed.
    EXPECT_EQ(packets, 50);
}

// After a seek to a CRA picture, its leading pictures are never decoded with the helper, and
// are without it.
class AfterSeekToCra : public testing::TestWithParam<bool> {};

TEST_P(AfterSeekToCra, LeadingPacketsReachTheDecoder)
{
    const bool withHelper = GetParam();
    const auto source = Media::FileRawStream::Open(kOpenGop, AVMEDIA_TYPE_VIDEO);
    ScriptedVideoEngine engine(StandIns::EffectFactory::Create());
    ASSERT_TRUE(engine.Open(source->GetFormatCodecVideo(), {ImplNames::FFMPEG}));
    // Checked before the helper is removed, so both variants confirm that opening this format
    // creates one.
    ASSERT_NE(engine.m_helper, nullptr);
    if (!withHelper) {
        engine.m_helper.reset();
    }
    engine.framesFromPackets = true;
    // Both targets are the time stamps of CRA pictures in the clip, in microseconds.
    for (const std::int64_t target : {960000, 1920000}) {
        source->Seek(target, nullptr);
        engine.Reset(target);
        // Flags from the previous target must not be counted again. decodedPackets may keep
        // growing, because the loop reads just its last entry.
        engine.decodedFlags.clear();
        while (const auto packet = source->ReadPacket()) {
            (void)engine.Decode(packet);
            // Stops 400 ms past the target, well after the leading pictures, which follow the CRA
            // picture in the stream but have earlier time stamps. For 960000 that is 1360000,
            // short of the next group's leading pictures from 1800000. A dropped packet leaves the
            // last entry as it was, so reading goes on.
            if (engine.decodedPackets.back() >= target + 400000) {
                break;
            }
        }
        ASSERT_FALSE(engine.decodedFlags.empty());
        EXPECT_EQ(engine.decodedFlags.front(), 0x3u) << "the source landed on the CRA picture";
        const auto leading = std::count(engine.decodedFlags.begin(), engine.decodedFlags.end(), 0x18u);
        // Each CRA picture has three leading pictures: 840, 880 and 920 ms for the one at 960 ms.
        // Expecting 3 without the helper proves that the clip delivers them and that the 0 comes
        // from the helper.
        EXPECT_EQ(leading, withHelper ? 0 : 3) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(HEVCDecoderHelper, AfterSeekToCra, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithHelper" : "WithoutHelper";
                         });

} // namespace
