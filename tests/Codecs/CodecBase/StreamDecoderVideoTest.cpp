/*
 * Checks how a video decoder stream treats the engine it is given, the gaps it has to fill and the
 * errors it reports. A scripted engine takes the place of a real decoder and turns packets into
 * labelled frames, so a test can set packet times, create the stream and compare what Read
 * returns. The raw pointer from MakeEngine stays usable while the holder or the stream owns the
 * engine. Create takes the engine out of the holder once its first checks have passed; failures
 * after that destroy it.
 */
#include "Codecs/Quodrin/ScriptedVideoEngine.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Media/FileRawStream.h>
#include <Korvel/Proc/EffectFactoryStandIn.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Visitors.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace QuodrinVideoTest;
using Codec::DecoderInternalVideo;
using Codec::StreamDecoderVideo;
using QuodrinTest::FakeRawStream;

// What a test compares of a frame. The defaulted comparison lets EXPECT_EQ compare whole vectors,
// and the operator below prints the items when they differ.
struct Delivered {
    std::int64_t timeStamp;
    std::int64_t duration;
    bool copy;
    bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& item)
{
    return out << "{" << item.timeStamp << ", " << item.duration << (item.copy ? ", copy}" : "}");
}

// Gives a parent that passes the checks in Create, so that a test can spoil one thing and know
// what caused the refusal.
boost::intrusive_ptr<FakeRawStream> VideoParent(Conf::ColorSpace colorSpace = {1, 1, 1})
{
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    parent->mediaType = MediaType::Video;
    auto format = Conf::CreateFormatCodecVideo();
    format->SetCodecID("h264");
    format->SetFrameRate({25, 1});
    format->SetColorSpace(colorSpace);
    parent->format = format;
    return parent;
}

std::unique_ptr<DecoderInternalVideo> MakeEngine(ScriptedVideoEngine** engine)
{
    auto made = std::make_unique<ScriptedVideoEngine>(StandIns::EffectFactory::Create());
    made->framesFromPackets = true;
    *engine = made.get();
    return made;
}

std::vector<Delivered> ReadAll(IStreamVideo& stream)
{
    std::vector<Delivered> items;
    while (const auto frame = stream.Read()) {
        const bool copy = static_cast<ScriptedFrame&>(*frame).label.find("copy") != std::string::npos;
        items.push_back({frame->GetTimeStamp(), frame->GetDuration(), copy});
        // Ends a stream that would go on filling for ever: the list stops at 101 items and then
        // fails the comparison.
        if (items.size() > 100) {
            break;
        }
    }
    return items;
}

struct GapCase {
    const char* name;
    std::int64_t firstFrame; // the stream starts at 0
    std::vector<Delivered> fillers;
};

class GapFilling : public testing::TestWithParam<GapCase> {};

// With the stream's start at 0, the time before the first frame is covered by copies of that
// frame, stamped from 0 on; the frames themselves keep their times.
TEST_P(GapFilling, RepeatsTheNextFrameAtMostFortyMillisecondsAtATime)
{
    const GapCase& c = GetParam();
    auto parent = VideoParent();
    parent->AddPacket(c.firstFrame);
    parent->AddPacket(c.firstFrame + 40000);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
    std::vector<Delivered> expected = c.fillers;
    expected.push_back({c.firstFrame, 40000, false});
    expected.push_back({c.firstFrame + 40000, 40000, false});
    EXPECT_EQ(ReadAll(*stream), expected);
}

// A repeat lasts 40000 µs or what is left of the gap, whichever is shorter: a gap of 100000 gives
// 40000, 40000 and 20000, and one of exactly 40000 leaves no empty repeat behind.
INSTANTIATE_TEST_SUITE_P(
    StreamDecoderVideo, GapFilling,
    testing::Values(GapCase{"NoGap", 0, {}},
                    GapCase{"ShorterThanOneRepeat", 30000, {{0, 30000, true}}},
                    GapCase{"ExactlyOneRepeat", 40000, {{0, 40000, true}}},
                    GapCase{"SeveralRepeatsAndAShortLastOne", 100000,
                            {{0, 40000, true}, {40000, 40000, true}, {80000, 20000, true}}}),
    [](const testing::TestParamInfo<GapCase>& param) { return param.param.name; });

// One call makes one filler and leaves the rest of the gap to later calls: of the 120000 µs
// between 380000 and 500000 it covers 40000.
TEST(StreamDecoderVideo, DuplicateLeavesTheNextFrameAlone)
{
    auto parent = VideoParent();
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
    auto& video = dynamic_cast<StreamDecoderVideo&>(*stream);
    boost::intrusive_ptr<IDataVideo> next = new ScriptedFrame(500000, 1);
    next->SetDuration(40000);
    const std::int64_t expected = 380000;
    const auto copy = video.DuplicateDataAtBeginStream(next, expected);
    ASSERT_NE(copy, nullptr);
    // The copy gets another time, so it has to be an object of its own; the frame passed in is
    // still to be delivered with its own values.
    EXPECT_NE(copy, next);
    EXPECT_EQ(copy->GetTimeStamp(), 380000);
    EXPECT_EQ(copy->GetDuration(), 40000);
    EXPECT_EQ(next->GetTimeStamp(), 500000);
    EXPECT_EQ(next->GetDuration(), 40000);

}

// A broken time line, up to a gap wider than 64 bits, is not filled: repeating the frame 40 ms
// at a time would never end.
TEST(StreamDecoderVideo, GapsWiderThanTenMinutesAreNotFilled)
{
    const std::int64_t tenMinutes = 600000000;
    // The distance from farBack to farAhead is twice the largest signed 64-bit value, so a plain
    // signed subtraction would overflow before it could be compared with the limit.
    const std::int64_t farBack = -std::numeric_limits<std::int64_t>::max();
    const std::int64_t farAhead = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t expectedTime;
        std::int64_t nextTime;
        bool filled;
    };
    // The limit itself still counts as fillable: a gap of 600000000 µs gets a copy, one of
    // 600000001 does not. The answer for a gap that is not filled is null.
    for (const Case& c : {Case{0, tenMinutes, true}, Case{-1, tenMinutes, false}, Case{farBack, farAhead, false}}) {
        auto parent = VideoParent();
        ScriptedVideoEngine* engine = nullptr;
        auto holder = MakeEngine(&engine);
        const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
        auto& video = dynamic_cast<StreamDecoderVideo&>(*stream);
        const boost::intrusive_ptr<IDataVideo> next = new ScriptedFrame(c.nextTime, 1);
        EXPECT_EQ(video.DuplicateDataAtBeginStream(next, c.expectedTime) != nullptr, c.filled) << c.expectedTime;
    }

    // Through the stream: a first frame that far after the start comes first.
    auto parent = VideoParent();
    // One microsecond past the limit. Filled in steps of 40000 this gap would take 15001 copies
    // ahead of the first frame.
    parent->AddPacket(tenMinutes + 1);
    parent->AddPacket(tenMinutes + 40001);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
    EXPECT_EQ(ReadAll(*stream), (std::vector<Delivered>{{tenMinutes + 1, 40000, false}, {tenMinutes + 40001, 40000, false}}));
}

class MediaKindRefused : public testing::TestWithParam<MediaType> {};

// The media type is checked before the engine is moved out of the holder, so after the exception
// the caller still owns it; nothing was opened and no packet was read.
TEST_P(MediaKindRefused, EngineStaysWithTheCaller)
{
    auto parent = VideoParent();
    parent->mediaType = GetParam();
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    try {
        (void)StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
        ADD_FAILURE() << "created";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception),
                  "Media type of input stream is incompatible with video decoder.");
        // get_error_info returns null when the data is absent, so this guards the dereference that
        // follows.
        ASSERT_NE(boost::get_error_info<TagMediaType>(exception), nullptr);
        EXPECT_EQ(*boost::get_error_info<TagMediaType>(exception), GetParam());
        // The function name tells the two stages apart: Create here, the constructor
        // StreamDecoderVideo for a refused colour space.
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "Create");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(exception), "Proc/Codecs/CodecBase/StreamDecoderVideo");
    }
    EXPECT_EQ(holder.get(), engine);
    EXPECT_EQ(engine->openInternalCalls, 0);
    EXPECT_EQ(parent->CountCalls("ReadPacket"), 0u);
}

INSTANTIATE_TEST_SUITE_P(StreamDecoderVideo, MediaKindRefused,
                         testing::Values(MediaType::Audio, MediaType::Subtitle, MediaType::Unknown));

TEST(StreamDecoderVideo, NullRawStreamRefusedBeforeAnythingElse)
{
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    try {
        (void)StreamDecoderVideo::Create(nullptr, holder, {ImplNames::FFMPEG});
        ADD_FAILURE() << "created";
    } catch (const std::invalid_argument& exception) {
        // rfind with start 0 can match at the very beginning alone, so this tests for a prefix;
        // whatever follows the line break is left open.
        EXPECT_EQ(std::string(exception.what()).rfind("parentStream is NULL.\n", 0), 0u) << exception.what();
    }
    EXPECT_EQ(holder.get(), engine);
}

class ColorSpaceRefused : public testing::TestWithParam<Conf::ColorSpace> {};

// The check looks at the engine's output colour space and comes after the stream has taken the
// engine, so the holder is empty and the engine goes down with the half-built stream. The raw
// pointer must not be used after the failed Create.
TEST_P(ColorSpaceRefused, EngineDestroyedWithTheStream)
{
    auto parent = VideoParent();
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    bool destroyed = false;
    engine->destroyed = &destroyed;
    engine->outputColorSpace = GetParam();
    try {
        (void)StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
        ADD_FAILURE() << "created";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "The decoder output color space is not specified");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "StreamDecoderVideo");
    }
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(destroyed);
}

// 2 is unspecified; 3 is reserved for every member; 0 is reserved for primaries and transfer.
INSTANTIATE_TEST_SUITE_P(StreamDecoderVideo, ColorSpaceRefused,
                         testing::Values(Conf::ColorSpace{2, 1, 1}, Conf::ColorSpace{1, 2, 1},
                                         Conf::ColorSpace{1, 1, 2}, Conf::ColorSpace{3, 1, 1},
                                         Conf::ColorSpace{1, 0, 1}, Conf::ColorSpace{1, 1, 3},
                                         Conf::ColorSpace{2, 2, 2}));

// Opening happens after ownership has passed to the stream, so a failed open also ends with an
// empty holder and a destroyed engine.
TEST(StreamDecoderVideo, OpenFailureDestroysTheEngine)
{
    auto parent = VideoParent();
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    bool destroyed = false;
    engine->destroyed = &destroyed;
    engine->openResult = false;
    try {
        (void)StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
        ADD_FAILURE() << "created";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Can't open decoder for stream specified.");
    }
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(destroyed);
}

// The stream asks the engine for the name at the time of the call and keeps no copy. With two
// names in the list the first is reported, until the engine gives another.
TEST(StreamDecoderVideo, ImplNameIsTheEnginesAtThatMoment)
{
    auto parent = VideoParent();
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::DIRECTX, ImplNames::FFMPEG});
    EXPECT_EQ(stream->GetImplName(), ImplNames::DIRECTX);
    engine->implNameOverride = ImplNames::FFMPEG;
    EXPECT_EQ(stream->GetImplName(), ImplNames::FFMPEG);
}

TEST(StreamDecoderVideo, VisitorSeesTheStreamUnderItsOwnName)
{
    struct RecordingVisitor final : IStreamVisitor {
        std::vector<std::pair<std::string, IStreamVideoDecoder*>> visits;
        std::shared_ptr<Visitors::PipelineConfiguration> configuration =
            std::make_shared<Visitors::PipelineConfiguration>(Visitors::PipelineConfiguration{true});
        void VisitStream(const std::string& name, IStreamVideoDecoder* videoDecoder) override
        {
            visits.emplace_back(name, videoDecoder);
        }
        std::shared_ptr<Visitors::PipelineConfiguration> GetPipelineConfiguration() const override
        {
            return configuration;
        }
    };
    auto parent = VideoParent();
    parent->AddPacket(0);
    parent->AddPacket(40000);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    const auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
    RecordingVisitor visitor;
    stream->Accept(visitor);
    // One Accept reports the stream once and is passed on once to the parent, so the visitor can
    // go on along the chain.
    ASSERT_EQ(visitor.visits.size(), 1u);
    EXPECT_EQ(visitor.visits[0].first, "StreamDecoderVideo: " + ImplNames::FFMPEG);
    EXPECT_EQ(visitor.visits[0].second, stream.get());
    EXPECT_EQ(parent->CountCalls("Accept"), 1u);
    // Fast seek: the preparation after a seek answers at once, without decoding.
    stream->Seek(0, nullptr);
    EXPECT_TRUE(stream->PrepareAfterSeek());
    EXPECT_TRUE(engine->decodedPackets.empty());
}

TEST(StreamDecoderVideo, ReleaseDestroysStreamAndEngineFramesLiveOn)
{
    auto parent = VideoParent();
    parent->AddPacket(0);
    parent->AddPacket(40000);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    bool destroyed = false;
    engine->destroyed = &destroyed;
    boost::intrusive_ptr<IDataVideo> frame;
    {
        auto stream = StreamDecoderVideo::Create(parent, holder, {ImplNames::FFMPEG});
        // Create returns the sole reference. AddRef and Release each return the new count and
        // cancel out here, so leaving the block drops the last one and destroys the stream with
        // its engine.
        EXPECT_EQ(stream->GetRefCount(), 1u);
        EXPECT_EQ(stream->AddRef(), 2u);
        EXPECT_EQ(stream->Release(), 1u);
        frame = stream->Read();
    }
    EXPECT_TRUE(destroyed);
    ASSERT_NE(frame, nullptr);
    // The frame still answers after the engine is gone, so it must not depend on memory the engine
    // owns.
    EXPECT_EQ(frame->GetTimeStamp(), 0);
    EXPECT_EQ(frame->GetDuration(), 40000);
}

const std::string kDataDir = QUODRIN_TEST_DATA_DIR;

// Untagged files carry the colour space the packet source fills in, so they open.
class OverPacketSource : public testing::TestWithParam<const char*> {};

// A seek to before the start leaves a gap that the stream fills with copies of the first frame.
// From -100000 to 0, full steps mean copies at -100000, -60000 and -20000, lasting 40000, 40000
// and 20000.
TEST_P(OverPacketSource, OpensAndFillsTheGapAfterASeekBeforeTheStart)
{
    const auto source = Media::FileRawStream::Open(kDataDir + "/" + GetParam(), AVMEDIA_TYPE_VIDEO);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    engine->keepInputColorSpace = true;
    const auto stream = StreamDecoderVideo::Create(source, holder, {ImplNames::FFMPEG});
    const Conf::ColorSpace colorSpace = stream->GetOutputFormat()->GetColorSpace();
    EXPECT_TRUE(Conf::IsValidColorPrimaries(colorSpace.primaries) && Conf::IsValidTransferFunction(colorSpace.transfer) &&
                Conf::IsValidYCbCrMatrix(colorSpace.matrix))
        << colorSpace.ToString();

    stream->Seek(-100000, nullptr);
    EXPECT_FALSE(stream->PrepareAfterSeek()) << "the first frame starts after the target";
    // Running end of what has been delivered. Each frame must start exactly there, so a hole or an
    // overlap between fillers fails at once.
    std::int64_t expected = -100000;
    for (;;) {
        const auto frame = stream->Read();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->GetTimeStamp(), expected);
        if (static_cast<ScriptedFrame&>(*frame).label.find("copy") == std::string::npos) {
            break;
        }
        EXPECT_LE(frame->GetDuration(), 40000);
        expected += frame->GetDuration();
        ASSERT_LT(expected, 1000000) << "the gap is filled in steps of at most 40 ms";
    }
    EXPECT_EQ(expected, 0) << "the fillers end where the first frame starts";
}

INSTANTIATE_TEST_SUITE_P(StreamDecoderVideo, OverPacketSource,
                         testing::Values("h264_bframes.mp4", "hevc_open_gop.mkv", "mpeg2_interlaced_tff.ts"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             // Cut at the first dot, as test names may not contain one:
                             // h264_bframes.mp4 gives h264_bframes. Two files that differ in the
                             // extension alone would clash.
                             return name.substr(0, name.find('.'));
                         });

// The same refusal with a real source: the media type comes from the opened file instead of being
// set by the test.
TEST(StreamDecoderVideo, AudioOfARealFileRefused)
{
    const auto source = Media::FileRawStream::Open(kDataDir + "/aac_lc_stereo_44100.m4a", AVMEDIA_TYPE_AUDIO);
    ScriptedVideoEngine* engine = nullptr;
    auto holder = MakeEngine(&engine);
    try {
        (void)StreamDecoderVideo::Create(source, holder, {ImplNames::FFMPEG});
        ADD_FAILURE() << "created";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagMediaType>(exception), MediaType::Audio);
    }
    EXPECT_EQ(holder.get(), engine);
}

} // namespace
