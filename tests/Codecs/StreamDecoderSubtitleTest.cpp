#include "Codecs/ScriptedEngine.h"
#include "Codecs/SubtitleTestSupport.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>
#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Visitors.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::BytesPacket;
using QuodrinTest::FakeRawStream;
using QuodrinTest::SubtitleFormat;

// A raw stream that counts how often it is asked for its media kind; everything else is the
// scripted stream's.
class CountingRawStream final : public RefCountedObject<IStreamRaw> {
public:
    explicit CountingRawStream(MediaType kind)
    {
        inner->mediaType = kind;
        inner->format = SubtitleFormat("subrip");
        // In microseconds like the seek positions, so the stream ends at 20 s, after the last cue
        // used here.
        inner->endTime = 20000000;
    }

    // A SubRip cue at pts milliseconds; the packet object carries the time in microseconds.
    void AddCue(std::int64_t pts, std::int64_t duration, std::optional<std::int64_t> objectTime = {})
    {
        // Without objectTime the two clocks agree: a pts of 2000 gives an object time of 2000000.
        // Passing objectTime pulls them apart, so that seeking and decoding see different times
        // for one cue.
        inner->packets.push_back(BytesPacket("cue", pts, duration, objectTime.value_or(pts * 1000)));
    }

    // Public so that tests can change the format or flags directly. The decoder reads them through
    // this wrapper, so opening sees changes made before Create.
    boost::intrusive_ptr<FakeRawStream> inner = new FakeRawStream();
    int mediaTypeCalls = 0;

    boost::intrusive_ptr<IDataPacket> ReadPacket() override { return inner->ReadPacket(); }
    MediaType GetMediaType() override
    {
        // Counts calls arriving through the wrapper; a direct call on inner would leave the
        // counter alone.
        ++mediaTypeCalls;
        return inner->GetMediaType();
    }
    boost::intrusive_ptr<IRefCountable> GetParentObject() override { return inner->GetParentObject(); }
    void Reserved() override {}
    Core::Property GetStreamProperty() override { return inner->GetStreamProperty(); }
    std::int64_t GetEndTime() override { return inner->GetEndTime(); }
    std::int64_t GetPosition() override { return inner->GetPosition(); }
    boost::intrusive_ptr<IData> ReadData() override { return inner->ReadData(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IStream> initiator) override
    {
        inner->Seek(position, std::move(initiator));
    }
    std::int64_t GetSeekPosition() override { return inner->GetSeekPosition(); }
    // Answered here without asking inner, so a false result from the decoder's own
    // PrepareAfterSeek cannot originate in the raw stream.
    bool PrepareAfterSeek() override { return true; }
    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override
    {
        return inner->GetFormatCodecBase();
    }
    Core::Property GetStatistic() override { return inner->GetStatistic(); }
    void Stop() override { inner->Stop(); }
    bool IsStopped() override { return inner->IsStopped(); }
    void ResetStream() override { inner->ResetStream(); }
    void Accept(IStreamVisitor& visitor) override { inner->Accept(visitor); }
};

// The real engine, telling when it is destroyed.
class ObservedEngine final : public DecoderFFMPEGSubtitle {
public:
    // Keeps a reference to the caller's flag, so the flag must outlive the engine. The tests
    // declare it before the engine pointer for that reason.
    explicit ObservedEngine(bool& destroyed) : DecoderFFMPEGSubtitle(nullptr), m_destroyed(destroyed) {}
    ~ObservedEngine() override { m_destroyed = true; }

private:
    bool& m_destroyed;
};

boost::intrusive_ptr<IStreamSubtitle> Create(const boost::intrusive_ptr<IStreamRaw>& raw)
{
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine(new DecoderFFMPEGSubtitle(nullptr));
    // The engine goes in as an lvalue because Create empties the pointer itself when it takes
    // ownership. If Create throws earlier, the local pointer still frees the engine.
    return StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
}

class ScriptedSubtitle final : public QuodrinTest::TimedItem<IDataSubtitle> {
public:
    using TimedItem::TimedItem;
    const AVSubtitle& GetAVSubtitle() const override { return m_subtitle; }

private:
    // Value-initialised, so it has zero rectangles and null pointers.
    AVSubtitle m_subtitle{};
};

using ScriptedSubtitleEngine = QuodrinTest::ScriptedEngine<IStreamSubtitle, ScriptedSubtitle>;

TEST(StreamDecoderSubtitle, CreateAcceptsSubtitleAndTextStreamsOnly)
{
    struct Case {
        MediaType kind;
        bool accepted;
        // The counts fit a check for Subtitle, then for Text, then one more query for the kind
        // reported in the exception: 1, 2 and 3 calls.
        int mediaTypeCalls; // by Create, before the stream's own construction
    };
    const std::vector<Case> cases{
        {MediaType::Subtitle, true, 1}, {MediaType::Text, true, 2},   {MediaType::Video, false, 3},
        {MediaType::Audio, false, 3},   {MediaType::Unknown, false, 3},
    };
    for (const Case& c : cases) {
        boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(c.kind);
        // The plain pointer is kept to compare identity and inspect the recorded calls after a
        // rejection, while engine remains the owner.
        auto* scripted = new ScriptedSubtitleEngine();
        std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine(scripted);
        if (c.accepted) {
            const auto stream = StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
            ASSERT_TRUE(stream);
            EXPECT_FALSE(engine) << "the stream took the engine";
            // One reference means the returned pointer is the sole owner, with no extra count left
            // over from construction.
            EXPECT_EQ(stream->GetRefCount(), 1u);
            // Whatever the construction asks on its own comes on top.
            boost::intrusive_ptr<CountingRawStream> direct = new CountingRawStream(c.kind);
            std::unique_ptr<DecoderInternal<IStreamSubtitle>> directEngine(new ScriptedSubtitleEngine());
            boost::intrusive_ptr<IStreamSubtitle> constructed(
                new StreamDecoderSubtitle(direct, directEngine, {ImplNames::FFMPEG}));
            // Both streams go through the same constructor, so its queries cancel out. If it asks
            // n times, Text gives (n + 2) - n = 2.
            EXPECT_EQ(raw->mediaTypeCalls - direct->mediaTypeCalls, c.mediaTypeCalls) << c.kind;
            continue;
        }
        try {
            StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
            // ADD_FAILURE records the failure and lets the loop go on to the remaining kinds,
            // where FAIL would leave the test.
            ADD_FAILURE() << "accepted " << c.kind;
        } catch (const DecoderException& exception) {
            EXPECT_EQ(*boost::get_error_info<TagDescription>(exception),
                      "Media type of input stream is incompatible with subtitle decoder.");
            EXPECT_EQ(*boost::get_error_info<TagMediaType>(exception), c.kind);
            EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "Create");
            EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(exception),
                         "Proc/Codecs/CodecBase/StreamDecoderSubtitle");
        }
        // No subtraction is needed here, because the rejection comes before any stream is
        // constructed.
        EXPECT_EQ(raw->mediaTypeCalls, c.mediaTypeCalls);
        EXPECT_EQ(engine.get(), scripted) << "the engine stays with the caller";
        EXPECT_TRUE(scripted->calls.empty()) << "nothing was called on it";
    }
}

TEST(StreamDecoderSubtitle, NullRawStreamIsRejectedFirst)
{
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine(new ScriptedSubtitleEngine());
    try {
        StreamDecoderSubtitle::Create(nullptr, engine, {ImplNames::FFMPEG});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& exception) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test
        // and whatever follows the newline is free to vary.
        EXPECT_EQ(std::string(exception.what()).rfind("parentStream is NULL.\n", 0), 0u) << exception.what();
    }
    EXPECT_TRUE(engine);
}

TEST(StreamDecoderSubtitle, GapHookIsNeverToBeCalled)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    const auto stream = Create(raw);
    // Create returns the interface, and the hook is called on the concrete class, hence the cast.
    auto* subtitles = dynamic_cast<StreamDecoderSubtitle*>(stream.get());
    ASSERT_NE(subtitles, nullptr);
    try {
        subtitles->DuplicateDataAtBeginStream(nullptr, 0);
        FAIL() << "no exception";
    } catch (const boost::wrapexcept<std::logic_error>& exception) {
        // wrapexcept is what boost::throw_exception throws. A plain std::logic_error would not
        // match this handler and would fail the test.
        EXPECT_EQ(std::string(exception.what()).rfind("This method should not be called\n", 0), 0u)
            << exception.what();
        // get_error_info returns null for a tag that was not attached, so this asserts that the
        // exception carries no description.
        EXPECT_EQ(boost::get_error_info<TagDescription>(exception), nullptr);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "DuplicateDataAtBeginStream");
    }
}

TEST(StreamDecoderSubtitle, SubtitlesComeAsDecodedWithoutFillers)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    raw->AddCue(2000, 1000);
    raw->AddCue(10000, 500);
    const auto stream = Create(raw);
    const auto first = stream->Read();
    // The first cue ends at 3 s and the next starts at 10 s. The second Read must return the 10 s
    // cue directly, with nothing made up for the gap.
    const auto second = stream->Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetTimeStamp(), 2000000);
    EXPECT_EQ(first->GetDuration(), 1000000);
    EXPECT_EQ(second->GetTimeStamp(), 10000000);
    EXPECT_EQ(second->GetDuration(), 500000);
    // A null item marks the end of the stream.
    EXPECT_FALSE(stream->Read());
    const Core::Property statistics = stream->GetStatistic();
    ASSERT_EQ(statistics.GetChildren().size(), 2u);
    const Core::Property& node = statistics.GetChildren()[1];
    EXPECT_EQ(node.GetName(),
              "Korvel::Proc::Codec::StreamDecoderImpl<class Korvel::Proc::IStreamSubtitle>::GetStatistic");
    EXPECT_EQ(*node.GetChild("ProcessedCount")->GetInt(), 2);
    // The kind is stored as its number: 4 for Subtitle here, 3 for Text in the next test.
    EXPECT_EQ(*node.GetChild("MediaType")->GetInt(), 4);
    EXPECT_EQ(*node.GetChild("ImplName")->GetText(), ImplNames::FFMPEG);
}

TEST(StreamDecoderSubtitle, StatisticsCarryTheKindTheParentReports)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Text);
    const auto stream = Create(raw);
    const Core::Property statistics = stream->GetStatistic();
    EXPECT_EQ(*statistics.GetChildren()[1].GetChild("MediaType")->GetInt(), 3);
}

TEST(StreamDecoderSubtitle, SeekLandingLateDeliversTheSubtitleWithItsOwnTime)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    raw->AddCue(2000, 1000);
    raw->AddCue(7000, 1000);
    const auto stream = Create(raw);
    stream->Seek(5000000, nullptr);
    // The cue at 2 s is over by 3 s, before the 5 s target, so the one at 7 s is the first left to
    // deliver. False reports that the target was not met exactly.
    EXPECT_FALSE(stream->PrepareAfterSeek()) << "the first subtitle starts 2 s after the target";
    const auto item = stream->Read();
    ASSERT_TRUE(item);
    // The late cue keeps 7000000 and is not pulled back to the target of 5000000.
    EXPECT_EQ(item->GetTimeStamp(), 7000000);
}

TEST(StreamDecoderSubtitle, VisitorNamesTheEngineAndCanSwitchFastSeekOn)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    // Found by a seek to 5 s (its packet object says 5 s), but shown from 4.9 s.
    raw->AddCue(4900, 1000, 5000000);
    const auto stream = Create(raw);
    auto configuration = std::make_shared<Visitors::PipelineConfiguration>();
    configuration->fastSeek = true;
    Visitors::PipelineConfigurationVisitor visitor(configuration);
    // The visitor carries the fast seek setting into the decoder, so it has to be accepted before
    // the seek it should affect.
    stream->Accept(visitor);
    EXPECT_EQ(visitor.GetVisitedStreams(), std::vector<std::string>{"StreamDecoderImpl: " + ImplNames::FFMPEG});

    stream->Seek(5000000, nullptr);
    EXPECT_TRUE(stream->PrepareAfterSeek()) << "fast seek decodes nothing ahead";
    const auto item = stream->Read();
    ASSERT_TRUE(item);
    // The cue's own start would give 4900000; under fast seek the target replaces it.
    EXPECT_EQ(item->GetTimeStamp(), 5000000) << "stamped with the seek target";
}

TEST(StreamDecoderSubtitle, OutputFormatIsAFreshCopyWithTheStyleHeader)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    // Set on the parent so that a cleared flag in the output shows the decoder changed its copy.
    raw->inner->format->SetLosslessFlag(true);
    const auto stream = Create(raw);
    const auto first = stream->GetOutputFormat();
    const auto second = stream->GetOutputFormat();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->GetLosslessFlag());
    EXPECT_TRUE(raw->inner->format->GetLosslessFlag()) << "the parent's description is untouched";
    EXPECT_FALSE(raw->inner->format->GetExtradata());
    ASSERT_TRUE(first->GetExtradata());
    // The length is given explicitly, 13 being the length of "[Script Info]", so the check does
    // not rely on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->GetExtradata()->GetData()), 13), "[Script Info]");
}

TEST(StreamDecoderSubtitle, LastReleaseDestroysStreamAndEngineButNotTheSubtitles)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    raw->AddCue(1000, 1000);
    bool destroyed = false;
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine(new ObservedEngine(destroyed));
    auto stream = StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
    // AddRef and Release return the new count. The pair is balanced, so the reset below drops the
    // last reference.
    EXPECT_EQ(stream->AddRef(), 2u);
    EXPECT_EQ(stream->Release(), 1u);
    const auto item = stream->Read();
    ASSERT_TRUE(item);
    stream.reset();
    EXPECT_TRUE(destroyed);
    // Read after stream and engine are gone, so the item must own its rectangles. The assertion
    // also guards the access to rects[0].
    ASSERT_EQ(item->GetAVSubtitle().num_rects, 1u);
    EXPECT_NE(std::string(item->GetAVSubtitle().rects[0]->ass).find("cue"), std::string::npos);
}

TEST(StreamDecoderSubtitle, OpeningFailureDestroysTheEngine)
{
    boost::intrusive_ptr<CountingRawStream> raw = new CountingRawStream(MediaType::Subtitle);
    // The media kind is still Subtitle, so the kind check passes and the failure comes from
    // opening the decoder.
    raw->inner->format = SubtitleFormat(Conf::IFormatCodec::CODEC_ID_NONE);
    bool destroyed = false;
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> engine(new ObservedEngine(destroyed));
    try {
        StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
        FAIL() << "no exception";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Can't open decoder for stream specified.");
    }
    // Unlike a rejected kind, a failed opening happens after the engine has changed hands: the
    // caller's pointer is empty and the engine is destroyed as the exception leaves Create.
    EXPECT_FALSE(engine);
    EXPECT_TRUE(destroyed);
}

} // namespace
