/*
 * Checks how DecoderFFMPEGAudio turns packets into timed blocks, with FFmpeg's send and receive
 * replaced by queues that a test fills before it calls Decode. A Decode call with a packet sends
 * it, receives until the script runs dry, returns one block and keeps further ones queued;
 * Decode(nullptr) hands out queued blocks and drains the decoder. The state under test is the
 * sample clock, the block queue, the run of failures and the wait for a first time stamp, which
 * Flush and Reset treat differently. The tests at the end open the engine with AAC descriptions
 * and decode nothing.
 */
#include "Codecs/AudioTestSupport.h"

#include <Proc/Codecs/Quodrin/DecoderFFAudio.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/FF/CreatePacket.h>
#include <Korvel/FF/FindDecoderStandIn.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Proc::Codec::DecoderFFMPEGAudio;

// The same value as FFmpeg's AV_NOPTS_VALUE, so a packet made with it counts as having no time
// stamp.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// Gives an empty string when the exception carries no description, so a comparison with the
// expected text fails normally instead of dereferencing null.
std::string Message(const boost::exception& exception)
{
    const std::string* text = boost::get_error_info<TagDescription>(exception);
    return text != nullptr ? *text : std::string();
}

// What the scripted decoder gives for one receive call.
struct Receive {
    int result = 0; // a negative result is returned as it is
    // The defaults describe one stereo frame of 1024 samples at 48000 Hz. It lasts 1024 / 48000 s
    // = 21333.3 microseconds, which is where the 21333 in the tests comes from.
    AVSampleFormat format = AV_SAMPLE_FMT_FLTP;
    int channels = 2;
    int samples = 1024;
    int rate = 48000;
    // When set, the layout names the same channels one by one in custom order, instead of using
    // the default layout for the channel count.
    bool customOrder = false;
};

// The engine with its FFmpeg send and receive scripted: sends return the scripted results (0
// when none is left), receives give the scripted frames or results, then try-again.
class ScriptedAudioEngine : public DecoderFFMPEGAudio {
public:
    using DecoderFFMPEGAudio::GetContext;
    using DecoderFFMPEGAudio::InsertSilence;

    explicit ScriptedAudioEngine(const boost::intrusive_ptr<const IEffectFactory>& factory)
        : DecoderFFMPEGAudio(factory)
    {
    }

    // Replaces the two codec calls of an engine that is already open. The lambdas hold this, so
    // they are valid only while the engine stays at its address; the fixture keeps it behind a
    // unique_ptr.
    void Script()
    {
        m_codecCalls.sendPacket = [this](AVCodecContext*, const AVPacket* packet) {
            // Recorded before the result is known, so a packet that is refused below is listed as
            // well.
            sent.push_back(packet == nullptr ? -1 : packet->size);
            // avcodec_send_packet refuses a packet that points at data of no size.
            if (packet != nullptr && packet->size == 0 && packet->data != nullptr) {
                return AVERROR(EINVAL);
            }
            // Only packets that pass the check above use up a scripted result. An empty queue
            // means that the send succeeds, so most tests leave it alone.
            if (sendResults.empty()) {
                return 0;
            }
            const int result = sendResults.front();
            sendResults.pop_front();
            return result;
        };
        m_codecCalls.receiveFrame = [this](AVCodecContext*, AVFrame* frame) {
            // Try-again is FFmpeg's way of asking for more input, and it ends the receiving for
            // the current packet. Without it a test would have to script the end of each call.
            if (receives.empty()) {
                return AVERROR(EAGAIN);
            }
            // Copied, not referenced, because pop_front destroys the element while its fields are
            // still needed.
            const Receive next = receives.front();
            receives.pop_front();
            if (next.result < 0) {
                return next.result;
            }
            // Format, sample count and channel layout must all be set before av_frame_get_buffer,
            // which works out the number and size of the planes from them.
            frame->format = next.format;
            frame->sample_rate = next.rate;
            frame->nb_samples = next.samples;
            if (next.customOrder) {
                // The init call allocates the map but does not name the channels, so the loop
                // fills in the ids. Two channels become front left and front right: stereo in
                // content, but not in native order.
                av_channel_layout_custom_init(&frame->ch_layout, next.channels);
                for (int i = 0; i < next.channels; ++i) {
                    frame->ch_layout.u.map[i].id = static_cast<AVChannel>(AV_CHAN_FRONT_LEFT + i);
                }
            } else {
                // For a count without a standard layout, such as 65, this sets only the number of
                // channels and leaves their order unspecified. The frame still gets its buffers,
                // so the receive itself succeeds.
                av_channel_layout_default(&frame->ch_layout, next.channels);
            }
            if (av_frame_get_buffer(frame, 0) < 0) {
                return AVERROR(ENOMEM);
            }
            // Each plane holds its own byte pattern.
            const int planes = av_sample_fmt_is_planar(next.format) != 0 ? next.channels : 1;
            // Uses extended_data because data has room for only eight planes, while a planar frame
            // of 65 channels has 65. FFmpeg sets only linesize[0] for audio, and it holds for each
            // plane. Plane 0 is filled with 0x10, plane 1 with 0x11.
            for (int plane = 0; plane < planes; ++plane) {
                std::memset(frame->extended_data[plane], 0x10 + plane, static_cast<std::size_t>(frame->linesize[0]));
            }
            return 0;
        };
    }

    std::deque<int> sendResults;
    std::deque<Receive> receives;
    // Shows what reached the decoder, which tells a packet dropped by the engine from one that was
    // sent but gave no frame.
    std::vector<int> sent; // packet sizes, -1 for the end of input
};

// A plain PCM description that FFmpeg's built-in decoder can open. What it would decode does not
// matter, since the scripted calls take over after Open.
boost::intrusive_ptr<Conf::IFormatCodecAudio> PcmFormat()
{
    auto format = Conf::CreateFormatCodecAudio();
    format->SetCodecID("pcm_f32le");
    format->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLT, 48000, AV_CH_LAYOUT_STEREO));
    return format;
}

// The default size of 16 is the number that turns up in the sent list. The default duration fits
// one default frame, so packets spaced by 21333 follow each other without a hole.
boost::intrusive_ptr<IDataPacket> Packet(std::int64_t timeStamp, std::int64_t duration = 21333, int size = 16)
{
    AVPacket* packet = FF::CreatePacket(static_cast<std::size_t>(size));
    std::memset(packet->data, 0x5A, static_cast<std::size_t>(size));
    return Media::DataPacketFF::Create(packet, MediaType::Audio, timeStamp, timeStamp, duration);
}

// Leaves every block as it is, so that the tests see the engine's own copies.
class PassThroughResample final : public RefCountedObject<IResample> {
public:
    void SetFormatCodec(const boost::intrusive_ptr<const Conf::IFormatCodecAudio>&) override { ++formats; }
    // Counted so that a test can see that both Flush and Reset reach the resampler.
    void ResetEffect() override { ++resets; }
    void Process(boost::intrusive_ptr<IDataAudio>&) override {}
    int formats = 0;
    int resets = 0;
};

// The creator keeps a reference to made and overwrites it for each engine that is built, so made
// must outlive the factory and points at the newest resampler.
boost::intrusive_ptr<StandIns::EffectFactory> PassThroughFactory(boost::intrusive_ptr<PassThroughResample>& made)
{
    auto factory = StandIns::EffectFactory::Create();
    factory->SetAudioEffect(IResample::CLASS_ID, [&made] {
        made = new PassThroughResample();
        return boost::intrusive_ptr<IOneInputEffectAudio>(made);
    });
    return factory;
}

struct EngineFixture : ::testing::Test {
    // The order of these members matters. The resampler pointer must exist before the factory that
    // refers to it, and the engine's constructor already asks the factory for a resampler.
    // Destruction runs the other way round.
    boost::intrusive_ptr<PassThroughResample> resampler;
    boost::intrusive_ptr<StandIns::EffectFactory> factory = PassThroughFactory(resampler);
    std::unique_ptr<ScriptedAudioEngine> engine = std::make_unique<ScriptedAudioEngine>(factory);

    void OpenScripted()
    {
        ASSERT_TRUE(engine->Open(PcmFormat(), {ImplNames::FFMPEG}));
        engine->Script();
    }
};

TEST_F(EngineFixture, WithoutResamplerTheEngineIsNotMade)
{
    // The fixture's own engine was built with a working creator before the test body ran, so only
    // the engine made below meets the missing one.
    factory->SetAudioEffect(IResample::CLASS_ID, nullptr);
    try {
        ScriptedAudioEngine noResampler(factory);
        FAIL() << "made an engine without resampler";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(Message(exception), "Can't create resample object.");
    }
}

TEST_F(EngineFixture, PacketsBeforeTheFirstTimeStampAreNeitherShownNorSent)
{
    OpenScripted();
    // This frame is not consumed by the untimed packet, since nothing is sent or received for it.
    // It is still there for the packet at 1000.
    engine->receives = {Receive{}};
    EXPECT_EQ(engine->Decode(Packet(kNoTime)), nullptr);
    EXPECT_TRUE(engine->sent.empty());
    const auto block = engine->Decode(Packet(1000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetTimeStamp(), 1000);
    engine->receives = {Receive{}};
    // Once the wait is over, untimed packets are decoded too; the clock goes on.
    const auto next = engine->Decode(Packet(kNoTime));
    ASSERT_NE(next, nullptr);
    // The clock started at 1000 and has counted 1024 samples, or 21333 microseconds, so the
    // untimed packet is stamped 22333.
    EXPECT_EQ(next->GetTimeStamp(), 1000 + 21333);
    EXPECT_EQ(engine->sent.size(), 2U);
}

TEST_F(EngineFixture, PacketsTheSynchronizerDropsAreNotSent)
{
    OpenScripted();
    engine->receives = {Receive{}, Receive{}};
    // 42667 microseconds are 2048 samples at 48000 Hz, the length of the two scripted frames
    // together. The first is returned and the second waits in the queue.
    const auto packet = Packet(0, 42667);
    ASSERT_NE(engine->Decode(packet), nullptr);
    // The same packet again: dropped, and the queued block stays.
    EXPECT_EQ(engine->Decode(packet), nullptr);
    EXPECT_EQ(engine->sent.size(), 1U);
    // The end of input hands out the block that was queued before the repeated packet came, which
    // proves that the drop did not clear it.
    EXPECT_NE(engine->Decode(nullptr), nullptr);
}

TEST_F(EngineFixture, PacketWithTwoFramesHandsTheSecondOutOnTheNextCall)
{
    OpenScripted();
    engine->receives = {Receive{}, Receive{}};
    const auto first = engine->Decode(Packet(0, 42667));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetTimeStamp(), 0);
    EXPECT_EQ(first->GetDuration(), 21333);
    // Nothing is scripted for this packet, so the block returned is the second frame of the first
    // packet. Its stamp is 21333, the clock after 1024 samples, and not the 42667 of the packet
    // just given.
    const auto second = engine->Decode(Packet(42667));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetTimeStamp(), 21333);
    EXPECT_EQ(engine->Decode(nullptr), nullptr);
}

struct BudgetCase {
    const char* name;
    std::vector<Receive> receives;
    // Includes the blocks still handed out after an exception, since the test goes on draining
    // once it has caught it.
    int blocks;       // blocks queued when it does not raise
    bool raises;
};

class ErrorBudget : public EngineFixture, public ::testing::WithParamInterface<BudgetCase> {};

// A negative result makes the scripted receive return before it looks at the other fields, so they
// keep their defaults.
Receive Error(int code)
{
    Receive receive;
    receive.result = code;
    return receive;
}

// Unlike Error, this passes the receive call and fails only later, when the engine describes the
// frame. It shows that both kinds of failure count against the same limit.
Receive Misfit()
{
    // No default layout exists for 65 channels: its block cannot be described.
    Receive receive;
    receive.channels = 65;
    receive.samples = 4;
    return receive;
}

TEST_P(ErrorBudget, CountsFailuresInARow)
{
    OpenScripted();
    engine->receives.assign(GetParam().receives.begin(), GetParam().receives.end());
    int blocks = 0;
    try {
        // All scripted results are consumed within this one call unless it raises. It returns at
        // most one block, so further blocks are counted by the loop below.
        if (engine->Decode(Packet(0))) {
            ++blocks;
        }
        EXPECT_FALSE(GetParam().raises);
    } catch (const DecoderException& exception) {
        EXPECT_TRUE(GetParam().raises);
        EXPECT_EQ(Message(exception), "Failed to decode data.");
    }
    // Runs after an exception too: blocks queued before the fifth failure must still come out, as
    // in the case with one good frame followed by five errors.
    while (engine->Decode(nullptr)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, GetParam().blocks);
}

const Receive kInvalid = Error(AVERROR_INVALIDDATA);
const Receive kNoSys = Error(AVERROR(ENOSYS));
const Receive kFrame{};

// Four data errors in a row are tolerated and the fifth raises. A good frame sets the count back
// to zero, so four errors, a frame, four errors and a frame pass with eight errors in all and give
// two blocks. Out of memory and a bad argument are not data errors and raise at the first
// occurrence.
INSTANTIATE_TEST_SUITE_P(
    Engine, ErrorBudget,
    ::testing::Values(
        BudgetCase{"FourSkippedThenAFrame", {kInvalid, kInvalid, kInvalid, kInvalid, kFrame}, 1, false},
        BudgetCase{"FifthInARowRaises", {kInvalid, kNoSys, kInvalid, kNoSys, kInvalid}, 0, true},
        BudgetCase{"AGoodFrameStartsTheCountAgain",
                   {kNoSys, kNoSys, kNoSys, kNoSys, kFrame, kInvalid, kInvalid, kInvalid, kInvalid, kFrame},
                   2,
                   false},
        BudgetCase{"BlocksBeforeTheRaiseStayQueued", {kFrame, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid}, 1,
                   true},
        // FFmpeg decoders report bitstream errors with a bare -1 (EPERM) and other codes too.
        BudgetCase{"BareMinusOneIsSkipped", {Error(-1), Error(AVERROR(EIO)), kFrame}, 1, false},
        BudgetCase{"AnyDataErrorCounts", {Error(-1), Error(AVERROR(EIO)), kInvalid, Error(-1), Error(-1)}, 0, true},
        BudgetCase{"OutOfMemoryRaisesAtOnce", {Error(AVERROR(ENOMEM))}, 0, true},
        BudgetCase{"BadArgumentRaisesAtOnce", {Error(AVERROR(EINVAL))}, 0, true},
        BudgetCase{"MisfitFramesCountAgainstTheBudget", {Misfit(), Misfit(), Misfit(), Misfit(), kFrame}, 1, false},
        BudgetCase{"FiveMisfitFramesRaise", {Misfit(), Misfit(), Misfit(), Misfit(), Misfit()}, 0, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Frame threads hand out the errors of every frame they held back in the drain.
TEST_F(EngineFixture, TheDrainSkipsOnlyTheFramesThatFail)
{
    OpenScripted();
    // With nothing scripted, the packet is accepted but gives no block, like a decoder with frame
    // threads that holds its frames back.
    ASSERT_EQ(engine->Decode(Packet(0)), nullptr);
    // Six errors stand before the first good frame, one more than raises while a packet is being
    // decoded. The drain must pass over them, give both frames and stop only at the end-of-file
    // result.
    engine->receives = {kInvalid, Error(-1), kInvalid, kInvalid, kInvalid, Error(AVERROR(EIO)), kFrame, kInvalid,
                        kFrame, Error(AVERROR_EOF)};
    int blocks = 0;
    while (engine->Decode(nullptr)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 2);
    // An empty script proves that the closing end-of-file result was fetched too, so the drain did
    // not stop early at an error.
    EXPECT_TRUE(engine->receives.empty()) << "received until the end";
}

// Undescribable frames may come one per packet; their run goes on over Decode calls.
TEST_F(EngineFixture, UndescribableFramesRaiseOverCalls)
{
    OpenScripted();
    std::int64_t time = 0;
    // Each call scripts exactly one frame, so the run can reach five only if the engine remembers
    // it from call to call. The time moves on by one frame length, which keeps the synchronizer
    // from seeing a repeat or a hole.
    const auto decode = [&](const Receive& receive) {
        engine->receives = {receive};
        return engine->Decode(Packet(time += 21333));
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(decode(Misfit()), nullptr) << i;
    }
    EXPECT_NE(decode(kFrame), nullptr) << "a described frame ends the run";
    // Four more are accepted because the good frame ended the first run. Without that, the first
    // of these would already be the fifth failure and raise.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(decode(Misfit()), nullptr) << i;
    }
    try {
        decode(Misfit());
        ADD_FAILURE() << "the fifth in a row did not raise";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(Message(exception), "Failed to decode data.");
    }
}

TEST_F(EngineFixture, SendResults)
{
    OpenScripted();
    engine->receives = {kFrame};
    ASSERT_NE(engine->Decode(Packet(0)), nullptr);
    engine->receives = {kFrame};
    // The decoder refuses the packet's data. Decode returns null although a frame is scripted, so
    // a refused packet costs only itself and raises nothing.
    engine->sendResults = {AVERROR_INVALIDDATA};
    EXPECT_EQ(engine->Decode(Packet(21333)), nullptr) << "a rejected packet is skipped";
    std::int64_t time = 42667;
    // In FFmpeg's API, try-again from a send means that output must be fetched first, and
    // end-of-file means that the decoder was already told to finish. Neither can come from bad
    // data, so they raise a different message than decoding errors do.
    for (const int code : {AVERROR(EAGAIN), AVERROR_EOF}) {
        engine->sendResults = {code};
        try {
            engine->Decode(Packet(time += 21333));
            ADD_FAILURE() << "no exception for " << code;
        } catch (const DecoderException& exception) {
            EXPECT_EQ(Message(exception), "Invalid decoder logic.");
        }
    }
}

TEST_F(EngineFixture, PacketsWithoutDataAreSkippedBeforeAnythingElse)
{
    OpenScripted();
    // A freshly allocated packet has neither data nor side data. It must not be sent, because
    // FFmpeg takes an empty packet as the end of input and would start draining.
    AVPacket* empty = av_packet_alloc();
    EXPECT_EQ(engine->Decode(Media::DataPacketFF::Create(empty, MediaType::Audio, 0, 0, 100)), nullptr);
    EXPECT_TRUE(engine->sent.empty());
    // Side data alone is a real packet to FFmpeg.
    AVPacket* sideDataOnly = av_packet_alloc();
    av_packet_new_side_data(sideDataOnly, AV_PKT_DATA_SKIP_SAMPLES, 10);
    engine->receives = {kFrame};
    EXPECT_NE(engine->Decode(Media::DataPacketFF::Create(sideDataOnly, MediaType::Audio, 0, 0, 100)), nullptr);
    // One send of size 0 is recorded. The scripted send accepts it because its data pointer is
    // null; only a non-null pointer with no size is refused.
    EXPECT_EQ(engine->sent, std::vector<int>{0});
}

TEST_F(EngineFixture, EndOfInputDrainsTheDecoderOnce)
{
    OpenScripted();
    ASSERT_EQ(engine->Decode(Packet(0)), nullptr);
    engine->receives = {kFrame, kFrame, Error(AVERROR_EOF)};
    const auto first = engine->Decode(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetTimeStamp(), 0);
    const auto second = engine->Decode(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetTimeStamp(), 21333);
    EXPECT_EQ(engine->Decode(nullptr), nullptr);
    // Three calls with null led to a single end-of-input send. FFmpeg answers a second one with
    // end-of-file, which the engine treats as a logic error.
    EXPECT_EQ(engine->sent, (std::vector<int>{16, -1}));
}

TEST_F(EngineFixture, CopiesWhatThePlanesHold)
{
    OpenScripted();
    Receive planar;
    planar.format = AV_SAMPLE_FMT_FLTP;
    Receive packed;
    packed.format = AV_SAMPLE_FMT_FLT;
    // Both frames are received during the first call; the second call hands out the queued packed
    // block. One decoder can thus change its sample format between frames.
    engine->receives = {planar, packed};
    const auto planarBlock = engine->Decode(Packet(0));
    const auto packedBlock = engine->Decode(Packet(21333));
    ASSERT_NE(planarBlock, nullptr);
    ASSERT_NE(packedBlock, nullptr);
    // 1024 samples of 4-byte floats: two planes of 4096 bytes, or one of 8192.
    const AVFrame* planarFrame = planarBlock->GetAVFrame();
    for (int plane = 0; plane < 2; ++plane) {
        // Only the 4096 sample bytes are compared, since the planes may be padded beyond them.
        // Plane 1 must hold 0x11; finding 0x10 there would mean that plane 0 was copied twice.
        const std::vector<std::uint8_t> expected(4096, static_cast<std::uint8_t>(0x10 + plane));
        EXPECT_EQ(std::memcmp(planarFrame->extended_data[plane], expected.data(), 4096), 0) << plane;
    }
    const std::vector<std::uint8_t> expected(8192, 0x10);
    EXPECT_EQ(std::memcmp(packedBlock->GetAVFrame()->extended_data[0], expected.data(), 8192), 0);
    EXPECT_EQ(packedBlock->GetAVFrame()->nb_samples, 1024);
}

TEST_F(EngineFixture, FramesWithoutNativeLayoutGetTheDefaultOne)
{
    OpenScripted();
    Receive custom;
    custom.customOrder = true;
    custom.format = AV_SAMPLE_FMT_FLT; // the resampler leaves the packed format of the input alone
    engine->receives = {custom};
    const auto block = engine->Decode(Packet(0));
    ASSERT_NE(block, nullptr);
    // The frame carries front left and front right in custom order, and the block must describe
    // them as the native stereo layout.
    EXPECT_EQ(block->GetSampleInfo().channelLayout, AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(block->GetAVFrame()->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
}

struct SilenceCase {
    std::int64_t duration;
    std::vector<int> blocks; // sample counts
};

class Silence : public EngineFixture, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, IsBoundedAndSplit)
{
    OpenScripted();
    engine->receives = {kFrame};
    // This frame starts the clock and is taken out at once, so the loop below sees only silence.
    ASSERT_NE(engine->Decode(Packet(0)), nullptr);
    engine->InsertSilence(GetParam().duration);
    std::vector<int> counts;
    std::int64_t samples = 1024;
    while (const auto block = engine->Decode(nullptr)) {
        // 1000 microseconds are 48 samples at 48000 Hz. A duration of 1 is 0.048 of a sample and
        // gives no block at all, just as zero and negative durations do.
        counts.push_back(block->GetAVFrame()->nb_samples);
        // The clock counts samples: 1024 of the frame, then the silence before this block.
        EXPECT_EQ(block->GetTimeStamp(), av_rescale(samples, 1000000, 48000));
        // Added after the check, because a block's stamp is its start. After the first long block
        // the total is 1024 + 65536 = 66560 samples, so the next one starts at 1386667.
        samples += block->GetAVFrame()->nb_samples;
        EXPECT_EQ(reinterpret_cast<const float*>(block->GetAVFrame()->extended_data[0])[0], 0.0F);
    }
    EXPECT_EQ(counts, GetParam().blocks);
}

// The longest durations show that the limit of 4 s applies before the conversion to samples: the
// largest 64-bit value times 48000 would overflow. 192000 samples split into two blocks of 65536
// and a rest of 60928.
INSTANTIATE_TEST_SUITE_P(Engine, Silence,
                         ::testing::Values(SilenceCase{1, {}}, SilenceCase{0, {}}, SilenceCase{-5000, {}},
                                           SilenceCase{1000, {48}},
                                           // 4 s at most: 192000 samples in blocks of 65536.
                                           SilenceCase{3600LL * 1000000, {65536, 65536, 60928}},
                                           SilenceCase{std::numeric_limits<std::int64_t>::max(),
                                                       {65536, 65536, 60928}}));

TEST_F(EngineFixture, FlushKeepsTheQueueAndResetEmptiesIt)
{
    OpenScripted();
    engine->receives = {kFrame, kFrame, kFrame};
    // 64000 microseconds are exactly three frames of 1024 samples. One is returned here and two
    // stay queued, one for the check after Flush and one for the check after Reset.
    ASSERT_NE(engine->Decode(Packet(0, 64000)), nullptr);
    engine->Flush();
    // Waiting for a time stamp again; the queued blocks are still there.
    EXPECT_EQ(engine->Decode(Packet(kNoTime)), nullptr);
    const auto queued = engine->Decode(nullptr);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->GetTimeStamp(), 21333);
    EXPECT_EQ(resampler->resets, 1);
    engine->Reset(500000);
    EXPECT_EQ(resampler->resets, 2);
    EXPECT_EQ(engine->m_position, 500000);
    // The third frame, due at 42667, was still queued before the Reset, so null here means that it
    // was thrown away.
    EXPECT_EQ(engine->Decode(nullptr), nullptr) << "Reset drops the queue";
    engine->receives = {kFrame};
    const auto afterReset = engine->Decode(Packet(500000));
    ASSERT_NE(afterReset, nullptr);
    EXPECT_EQ(afterReset->GetTimeStamp(), 500000);
}

// After a flush the clock goes on: a packet 1 ms after the end of the last is stamped on the
// clock, not at its own time, and the last packet handed in again is still recognised.
TEST_F(EngineFixture, FlushKeepsTheSynchronizersState)
{
    OpenScripted();
    engine->receives = {kFrame};
    const auto packet = Packet(0, 21333);
    ASSERT_NE(engine->Decode(packet), nullptr);
    engine->Flush();
    EXPECT_EQ(engine->Decode(packet), nullptr) << "the same packet again";
    EXPECT_EQ(engine->sent.size(), 1U);
    engine->receives = {kFrame};
    // The packet starts at 22333, 1000 microseconds after the clock's 21333. So small a distance
    // is not filled with silence, and the block takes the clock's time.
    const auto next = engine->Decode(Packet(22333, 21333));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetTimeStamp(), 21333);
}

// While the engine waits for a time stamp, untimed packets are kept from the synchronizer too:
// shown, their duration would carry the end of input on and hide the hole before the next one.
TEST_F(EngineFixture, UntimedPacketsWhileWaitingAreNotShownToTheSynchronizer)
{
    OpenScripted();
    engine->receives = {kFrame};
    ASSERT_NE(engine->Decode(Packet(0, 21333)), nullptr);
    engine->Flush();
    EXPECT_EQ(engine->Decode(Packet(kNoTime, 500000)), nullptr);
    EXPECT_EQ(engine->sent.size(), 1U);
    engine->receives = {kFrame};
    // The last packet shown ended at 21333, so the hole is 521333 - 21333 = 500000 microseconds,
    // or 24000 samples. Had the untimed packet been counted, the input would seem to end at 521333
    // and no silence would be inserted.
    const auto silence = engine->Decode(Packet(521333, 21333));
    ASSERT_NE(silence, nullptr);
    EXPECT_EQ(silence->GetTimeStamp(), 21333);
    EXPECT_EQ(silence->GetAVFrame()->nb_samples, 24000) << "500 ms at 48000 Hz";
    const auto frame = engine->Decode(nullptr);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTimeStamp(), 521333);
}

// --- Opening ----------------------------------------------------------------------------------

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector and no error.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

boost::intrusive_ptr<Conf::IFormatCodecAudio> AacFormat(std::int32_t rate, const std::vector<std::uint8_t>& extradata)
{
    auto format = Conf::CreateFormatCodecAudio();
    format->SetCodecID(Conf::IFormatCodecAudio::CODEC_ID_AAC);
    format->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLTP, rate, AV_CH_LAYOUT_MONO));
    // Without bytes the format has no extradata object at all, which is different from an empty
    // one.
    if (!extradata.empty()) {
        format->SetExtradata(Media::BlobFF::Create(extradata.data(), extradata.size()));
    }
    return format;
}

class FdkDecoder : public EngineFixture {
protected:
    // FFmpeg's own AAC decoder takes the place of the FDK one, so these tests do not need a build
    // with libfdk_aac. The setting is shared beyond the fixture, so TearDown has to take it back.
    void SetUp() override { StandIns::SetFDKDecoder(avcodec_find_decoder(AV_CODEC_ID_AAC)); }
    void TearDown() override { StandIns::SetFDKDecoder(nullptr); }
};

// The first ADTS header of the fixture: AAC LC, 48000 Hz, mono.
std::vector<std::uint8_t> AdtsHeader()
{
    auto bytes = ReadFile(QuodrinTest::DataPath("aac_lc_mono_48000.aac"));
    // An ADTS header without checksum is 7 bytes long; the audio data behind it is not wanted as
    // extradata.
    bytes.resize(7);
    return bytes;
}

TEST_F(FdkDecoder, AdtsRateMustMatchUnderFdk)
{
    try {
        engine->Open(AacFormat(44100, AdtsHeader()), {ImplNames::FFMPEG_FDK});
        FAIL() << "opened with unequal rates";
    } catch (const DecoderException& exception) {
        // The rate of the format comes first and the rate read from the header second.
        EXPECT_EQ(Message(exception), "Not equally sample rate: 44100 48000");
    }
}

TEST_F(FdkDecoder, AdtsExtradataIsLeftOutOfTheDecoder)
{
    struct Case {
        std::int32_t rate;
        const std::string& implName;
    };
    // The first case has the unequal rates that raise under FDK, and it opens here, so the
    // comparison is made only for that implementation.
    for (const Case& c : {Case{44100, ImplNames::FFMPEG}, Case{48000, ImplNames::FFMPEG},
                          Case{48000, ImplNames::FFMPEG_FDK}}) {
        auto opened = std::make_unique<ScriptedAudioEngine>(factory);
        const auto format = AacFormat(c.rate, AdtsHeader());
        ASSERT_TRUE(opened->Open(format, {c.implName})) << c.rate << " " << c.implName;
        EXPECT_EQ(opened->GetContext()->extradata_size, 0);
        ASSERT_TRUE(format->GetExtradata());
        EXPECT_EQ(format->GetExtradata()->GetSize(), 7U) << "the input keeps its extradata";
    }
}

TEST_F(EngineFixture, AudioSpecificConfigReachesTheDecoder)
{
    // AAC LC, 48000 Hz, mono: object type 2, index 3, configuration 1.
    const std::vector<std::uint8_t> config{0x11, 0x88};
    ASSERT_TRUE(engine->Open(AacFormat(48000, config), {ImplNames::FFMPEG}));
    const AVCodecContext* context = engine->GetContext();
    // Unlike an ADTS header, this configuration is passed on unchanged. Its bits read 00010 0011
    // 0001 000: object type 2, index 3, configuration 1 and three zero bits.
    ASSERT_EQ(context->extradata_size, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(context->extradata, context->extradata + 2), config);
    EXPECT_EQ(context->sample_rate, 48000);
}

TEST_F(EngineFixture, OpenFailsWithoutDecoder)
{
    StandIns::SetFDKDecoder(nullptr);
    // A decoder that cannot be found makes Open return false and not raise. The engine still
    // reports the implementation that was asked for.
    EXPECT_FALSE(engine->Open(AacFormat(48000, {0x11, 0x88}), {ImplNames::FFMPEG_FDK}));
    EXPECT_EQ(engine->GetImplName(), ImplNames::FFMPEG_FDK);
    auto unknown = Conf::CreateFormatCodecAudio();
    auto other = std::make_unique<ScriptedAudioEngine>(factory);
    EXPECT_FALSE(other->Open(unknown, {ImplNames::FFMPEG}));
}

TEST_F(EngineFixture, GarbageAdtsExtradataRaisesFromTheParser)
{
    // A sync word and then a reserved sampling index.
    const std::vector<std::uint8_t> garbage{0xFF, 0xF1, 0x7C, 0x40, 0x00, 0x1F, 0xFC};
    // In the third byte, 0x7C, the four index bits are 1111, so the index is 15, which stands for
    // no sample rate in ADTS. The parser's exception passes through Open instead of becoming a
    // false result.
    EXPECT_THROW(engine->Open(AacFormat(48000, garbage), {ImplNames::FFMPEG}), Korvel::Exception);
}

} // namespace
