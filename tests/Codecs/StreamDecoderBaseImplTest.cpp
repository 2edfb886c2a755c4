/*
 * Checks the decoder stream's time line, seeking, stopping, logging and construction without a
 * real codec. A scripted engine turns a packet's time into listed items or a failure, a fake
 * parent supplies the packets and records the calls it gets, and a small adapter makes the fillers
 * for gaps. Most cases build a scenario, move it with Seek, Stop or ResetStream, and compare the
 * items read and the calls recorded with exact lists. Order is central: a seek only arms an engine
 * reset, and the next call that needs the engine carries it out, be it a Read, a preparation or a
 * position query. The threaded cases start a second call from hooks placed between the stream and
 * its parent.
 */
#include "Codecs/HookedRawStream.h"
#include "Codecs/ScriptedEngine.h"
#include "Support/FakeItems.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/ImplNames.h>
#include <Korvel/Proc/Statistics.h>
#include <Korvel/Proc/Visitors.h>

#include <boost/exception/get_error_info.hpp>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <mutex>
#include <thread>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using QuodrinTest::EngineStep;
using QuodrinTest::FakeAudioBlock;
using QuodrinTest::FakeRawStream;
using QuodrinTest::FakeVideoFrame;
using QuodrinTest::kNoTime;

// Supplies the filler hook with plain timed items, so that gap filling can be seen without real
// audio or video data. The public fields let a test shorten, refuse or break the fill between two
// Reads.
template <class X, class ItemType>
class TestDecoderStreamImpl : public StreamDecoderImpl<X> {
    using Base = StreamDecoderImpl<X>;

public:
    using Base::Base;

    // Fillers of at most this length; 0 makes the adapter decline to fill.
    std::int64_t fillerDuration = 40;
    // Also counts the calls that decline or throw, since it goes up before either exit.
    int fillerCalls = 0;
    bool fillerFails = false;

    // Returns one filler, not the whole gap: the stream calls again from where the last one ended
    // until the next item's time is reached. Null means that no filler is wanted, and an exception
    // leaves through the stream's Read.
    typename Base::ItemPtr DuplicateDataAtBeginStream(const typename Base::ItemPtr& next,
                                                      const std::int64_t& expectedTime) override
    {
        ++fillerCalls;
        if (fillerFails) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION("test"), "no filler");
        }
        if (fillerDuration == 0) {
            return nullptr;
        }
        // The last filler is cut to end where the next item starts: with 80 expected and the next
        // item at 100, min(40, 20) gives 20. This relies on the next item having a time stamp
        // later than the expected time.
        return new ItemType(expectedTime, std::min(fillerDuration, next->GetTimeStamp() - expectedTime));
    }
};

// The stream type that the tests create and hold by intrusive_ptr; the adapter above stays free of
// the reference counting.
template <class X, class ItemType>
using TestDecoderStream = RefCounted<TestDecoderStreamImpl<X, ItemType>>;

using AudioEngine = QuodrinTest::ScriptedEngine<IStreamAudio, FakeAudioBlock>;
using AudioStream = TestDecoderStream<IStreamAudio, FakeAudioBlock>;
using SubtitleItem = QuodrinTest::TimedItem<IDataSubtitle>;

using VideoEngine = QuodrinTest::ScriptedEngine<IStreamVideoDecoder, FakeVideoFrame>;

// The video interface also asks for an implementation name, which is answered by the engine that
// the stream owns.
struct VideoStreamImpl : TestDecoderStreamImpl<IStreamVideoDecoder, FakeVideoFrame> {
    using TestDecoderStreamImpl::TestDecoderStreamImpl;
    std::string GetImplName() override { return GetEngine().GetImplName(); }
};

// Stands in for a decoded subtitle where a test looks at times alone.
class FakeSubtitle final : public SubtitleItem {
public:
    using SubtitleItem::SubtitleItem;
    // There is no subtitle to return a reference to, so a path that asks for one ends the test
    // program at once instead of going on with a made-up value.
    const AVSubtitle& GetAVSubtitle() const override { std::abort(); }
};

// One audio stream over a scripted engine and a fake parent. The parts stay reachable after
// construction, so a test can add packets, change the script or move the parent behind the
// stream's back.
struct Scenario {
    // Has to stay declared before the hooked stream, whose initializer uses it.
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    // Between the parent and the stream, so that a test can act inside the stream's calls.
    boost::intrusive_ptr<QuodrinTest::HookedRawStream> hooked = new QuodrinTest::HookedRawStream(parent);
    // Not owned: the stream takes the engine over during construction, so this pointer is good for
    // as long as the stream lives.
    AudioEngine* engine = nullptr;
    boost::intrusive_ptr<AudioStream> stream;

    // Packets at the given times; each yields one item of the same time and 40 duration unless
    // the script says otherwise.
    explicit Scenario(const std::vector<std::int64_t>& packetTimes, std::int64_t endTime = kNoTime,
                      std::map<std::int64_t, EngineStep> overrides = {})
    {
        // The end time has to be in place before the stream is made, because construction hands it
        // to the engine.
        parent->endTime = endTime;
        parent->format->SetCodecID("mp3");
        auto owned = std::make_unique<AudioEngine>();
        for (std::int64_t time : packetTimes) {
            parent->AddPacket(time);
            owned->script[time] = EngineStep{{{time, 40}}, false};
        }
        // Goes after the defaults, so an override replaces the whole step for its time. An
        // override without items makes its packet yield nothing, and one with several leaves the
        // later ones queued in the engine.
        for (auto& [time, step] : overrides) {
            owned->script[time] = step;
        }
        // The constructor takes a unique_ptr to the engine's base type by reference, so the engine
        // has to move into a named holder of exactly that type. The raw pointer is saved before
        // release() empties the owner.
        engine = owned.get();
        std::unique_ptr<DecoderInternal<IStreamAudio>> holder(owned.release());
        stream = new AudioStream(hooked, holder, {ImplNames::FFMPEG, ImplNames::FFMPEG_FDK});
    }

    // Reads on from the current place until Read answers null, so items read earlier are not in
    // the list. A stopped stream answers null as well, hence an empty list does not by itself mean
    // the end of input.
    std::vector<std::pair<std::int64_t, std::int64_t>> ReadAll()
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> items;
        while (auto item = stream->Read()) {
            items.emplace_back(item->GetTimeStamp(), item->GetDuration());
        }
        return items;
    }

    // Compares the full recorded text, argument included: "Reset 40" does not count a "Reset
    // 1000".
    std::size_t EngineCalls(const std::string& call) const
    {
        return static_cast<std::size_t>(std::count(engine->calls.begin(), engine->calls.end(), call));
    }

    // The switch is no setter on the stream: it travels in a pipeline configuration that a visitor
    // brings. It has to be set before the Seek or Read it should affect.
    void EnableFastSeek()
    {
        auto configuration = std::make_shared<Visitors::PipelineConfiguration>();
        configuration->fastSeek = true;
        Visitors::PipelineConfigurationVisitor visitor(configuration);
        stream->Accept(visitor);
    }
};

using Items = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The expected time starts at 0 or at the seek target and moves to the end of what was delivered.
// After 40 + 40 = 80, an item at 200 leaves 120 to fill, which takes three fillers of 40. For the
// seek to 530 the parent goes on at the packet at 600, so the fillers are 40 and then the
// remaining 30.
TEST(StreamDecoderImpl, FillsGapsFromTheReferenceTime)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> packets;
        std::int64_t seekTo; // kNoTime: no seek
        Items expected;
    };
    const Case cases[] = {
        {"contiguous", {0, 40, 80}, kNoTime, {{0, 40}, {40, 40}, {80, 40}}},
        {"gap after the second item", {0, 40, 200}, kNoTime,
         {{0, 40}, {40, 40}, {80, 40}, {120, 40}, {160, 40}, {200, 40}}},
        {"first item after the start", {100}, kNoTime, {{0, 40}, {40, 40}, {80, 20}, {100, 40}}},
        {"first item after the seek target", {500, 600}, 530, {{530, 40}, {570, 30}, {600, 40}}},
    };
    for (const Case& c : cases) {
        Scenario s(c.packets);
        if (c.seekTo != kNoTime) {
            s.stream->Seek(c.seekTo, nullptr);
        }
        EXPECT_EQ(s.ReadAll(), c.expected) << c.name;
        // The stream's own node is the last child, behind those that the parent contributes.
        EXPECT_EQ(s.stream->GetStatistic().GetChildren().back().GetChild("ProcessedCount")->GetValue(),
                  Core::Property::Value(std::int64_t(c.expected.size())))
            << c.name << ": fillers are counted as delivered";
    }
}

// A null filler ends the filling for that gap, and the pending item follows in the same Read. One
// call is expected in total: 100 + 40 is 140, so the second item leaves no gap to ask about.
TEST(StreamDecoderImpl, AdapterDecliningAFillDeliversTheItemItself)
{
    Scenario s({100, 140});
    s.stream->fillerDuration = 0;
    EXPECT_EQ(s.ReadAll(), (Items{{100, 40}, {140, 40}}));
    EXPECT_EQ(s.stream->fillerCalls, 1);
}

TEST(StreamDecoderImpl, ItemsWithoutTimesDoNotFeedTheGapArithmetic)
{
    Scenario s({0, 40, 80}, kNoTime,
               {{40, EngineStep{{{kNoTime, 40}}, false}}, {80, EngineStep{{{120, kNoTime}}, false}}});
    s.parent->AddPacket(200);
    s.engine->script[200] = EngineStep{{{200, 40}}, false};
    const Items items = s.ReadAll();
    // No filler before the item without a time stamp, which leaves the expected time at 40;
    // the fill before 120 starts there. The item without a duration lasts until 200.
    EXPECT_EQ(items, (Items{{0, 40}, {kNoTime, 40}, {40, 40}, {80, 40}, {120, kNoTime}, {200, 40}}));
    // The end of the last item, 200 + 40. The items that lack a time or a duration have left no
    // trace in the position.
    EXPECT_EQ(s.stream->GetPosition(), 240);
}

// Without a duration there is no end to expect the next item at. The item is taken to last until
// its successor, so the 40 units up to 80 are not treated as a gap.
TEST(StreamDecoderImpl, ItemWithoutDurationLastsUntilTheNextItem)
{
    Scenario s({0, 40, 80}, kNoTime, {{40, EngineStep{{{40, kNoTime}}, false}}});
    ASSERT_TRUE(s.stream->Read());
    auto open = s.stream->Read();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->GetTimeStamp(), 40);
    EXPECT_EQ(s.stream->GetPosition(), 40) << "the position is the item's time stamp";
    EXPECT_EQ(s.ReadAll(), (Items{{80, 40}})) << "no filler overlaps the item without a duration";
    EXPECT_EQ(s.stream->fillerCalls, 0);
}

// The first item ends at 0 + kMax, the largest value there is. The second starts 5 before that, so
// there is no gap, and its end, kMax - 5 + 40, does not fit 64 bits and has to stop at kMax. A sum
// that wrapped to a negative number would make the next item look far ahead and call for fillers.
TEST(StreamDecoderImpl, TimesNearTheEndOfTheRangeSaturate)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    Scenario s({0, 40}, kNoTime, {{0, EngineStep{{{0, kMax}}, false}}, {40, EngineStep{{{kMax - 5, 40}}, false}}});
    EXPECT_EQ(s.ReadAll(), (Items{{0, kMax}, {kMax - 5, 40}})) << "no filler from a wrapped expected time";
    EXPECT_EQ(s.stream->GetPosition(), kMax);
}

// In fast seek mode an item before the target is kept and given the target as its time, with its
// duration unchanged. The item from 960000 therefore comes out at 1000000, and the one that really
// starts there follows with the same stamp. The second starts before the first one ends, so no
// filler comes between them.
TEST(StreamDecoderImpl, FastSeekStampsEarlyItemsWithTheTarget)
{
    Scenario s({960000, 1000000});
    s.EnableFastSeek();
    s.stream->Seek(1000000, nullptr);
    EXPECT_TRUE(s.stream->PrepareAfterSeek());
    EXPECT_EQ(s.parent->CountCalls("ReadPacket"), 0u) << "fast seek does not pre-decode";
    // Moves the parent alone; the stream still holds 1000000 as its target.
    s.parent->Seek(960000, nullptr); // the parent landed on an earlier key frame
    EXPECT_EQ(s.ReadAll(), (Items{{1000000, 40}, {1000000, 40}}));
}

// The configuration's value is optional, and its three states mean on, off and leave as it is. A
// pass that carries other settings must not switch fast seek off by accident.
TEST(StreamDecoderImpl, FastSeekSwitchFollowsTheLastPassThatGivesAValue)
{
    Scenario s({0, 40});
    const auto passWith = [&](std::optional<bool> fastSeek) {
        auto configuration = std::make_shared<Visitors::PipelineConfiguration>();
        configuration->fastSeek = fastSeek;
        Visitors::PipelineConfigurationVisitor visitor(configuration);
        s.stream->Accept(visitor);
    };
    // With fast seek on, a preparation does not pre-decode.
    const auto preparationReads = [&] {
        // The parent's record grows over the whole test, so the answer comes from the difference
        // across one preparation. The Seek in between drops what an earlier preparation buffered;
        // otherwise there would be nothing left to read for.
        const std::size_t before = s.parent->CountCalls("ReadPacket");
        s.stream->Seek(0, nullptr);
        EXPECT_TRUE(s.stream->PrepareAfterSeek());
        return s.parent->CountCalls("ReadPacket") != before;
    };
    EXPECT_TRUE(preparationReads());
    passWith(true);
    EXPECT_FALSE(preparationReads());
    passWith(std::nullopt);
    EXPECT_FALSE(preparationReads()) << "a pass without a value keeps the switch";
    passWith(false);
    EXPECT_TRUE(preparationReads()) << "a pass with false clears it";
}

// The preparation answers whether the first decoded item starts no later than 100 after the
// target: 500100 still passes and 500101 does not. An item that starts early, such as 400000,
// passes too, however far back it is.
TEST(StreamDecoderImpl, PrepareAfterSeekAllowsOneHundredMicroseconds)
{
    struct Case {
        std::int64_t firstItem;
        bool landed;
    };
    for (const Case& c : {Case{500000, true}, Case{500100, true}, Case{500101, false}, Case{400000, true}}) {
        Scenario s({c.firstItem, c.firstItem + 40});
        s.stream->Seek(500000, nullptr);
        // The fake parent's seek skips packets before the target, which would lose the one at
        // 400000. Putting the index back makes the parent look as if it had landed there.
        s.parent->nextPacket = 0;
        EXPECT_EQ(s.stream->PrepareAfterSeek(), c.landed) << c.firstItem;
        EXPECT_EQ(s.engine->calls.front(), "OpenInternal");
        // The reset carries the seek target and comes before any decoding; the open at index 0
        // dates from construction.
        EXPECT_EQ(s.engine->calls[1], "Reset 500000");
        const std::size_t readsAfterPrepare = s.parent->CountCalls("ReadPacket");
        auto first = s.stream->Read();
        ASSERT_TRUE(first);
        // The preparation decoded one item and kept it. A Read that first returns a filler does
        // not need the parent either, because the kept item still waits behind that filler.
        EXPECT_EQ(s.parent->CountCalls("ReadPacket"), readsAfterPrepare) << "the pre-decoded item comes first";
        // A first item after the target is preceded by a filler from the target.
        EXPECT_EQ(first->GetTimeStamp(), std::min<std::int64_t>(c.firstItem, 500000)) << c.firstItem;
    }
}

// Raises glog's verbosity for one scope and collects what is logged there. FLAGS_v belongs to the
// whole process, so the old value is kept and put back, and nested captures have to end in the
// reverse order of their start.
class VerboseLogCapture : public google::LogSink {
public:
    // The member initializer saves the old verbosity before the body overwrites it.
    explicit VerboseLogCapture(int verbosity) : m_previous(FLAGS_v)
    {
        FLAGS_v = verbosity;
        google::AddLogSink(this);
    }
    // The sink is unregistered first, since glog keeps the bare pointer and would otherwise send
    // to an object whose members are going away.
    ~VerboseLogCapture() override
    {
        google::RemoveLogSink(this);
        FLAGS_v = m_previous;
    }
    // glog calls this on whichever thread logs, hence the lock. The message comes as pointer and
    // length, and it is stored behind the file name and a bar, so a test also pins down the source
    // that a line claims to come from.
    void send(google::LogSeverity, const char* file, const char*, int, const struct ::tm*, const char* message,
              size_t length) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(std::string(file) + "|" + std::string(message, length));
    }
    bool Has(const std::string& line) const { return Count(line) != 0; }
    // Matches whole entries, so a changed space or number in a trace makes the count 0.
    std::size_t Count(const std::string& line) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    int m_previous;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// No packet lies at or after 1000, so the preparation meets the end of input on its first read.
// That counts as success: there is no item that could start too late.
TEST(StreamDecoderImpl, PrepareAfterSeekAtTheEndOfInputSucceeds)
{
    VerboseLogCapture log(1);
    Scenario s({0, 40});
    s.stream->Seek(1000, nullptr);
    EXPECT_TRUE(s.stream->PrepareAfterSeek());
    EXPECT_TRUE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|  Decoder: pos=EOF"));
    // glog takes a message's closing line break as its own line end.
    EXPECT_FALSE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|Buffered data: reset"))
        << "level 4001 traces stay off at verbosity 1";
}

TEST(StreamDecoderImpl, TracesAtLevel4001)
{
    VerboseLogCapture log(4001);
    Scenario s({960000, 1000000});
    s.EnableFastSeek();
    s.stream->Seek(1000000, nullptr);
    // Puts the parent before the target so that the next item needs a new stamp. The decoded-data
    // trace then shows 1000000, which means that the rewrite comes before that trace.
    s.parent->Seek(960000, nullptr);
    ASSERT_TRUE(s.stream->Read());
    EXPECT_TRUE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|(Fast seek mode): frame timestamp rewrite from "
                        "960000 to 1000000."));
    EXPECT_TRUE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|Decoded data: Time=1000000 Duration=40"));
}

// A capture per operation keeps the counts apart. Seek and preparation together must trace a
// single reset of the buffer, and a stream reset must trace one as well.
TEST(StreamDecoderImpl, TracesTheResetsAndThePreparationsAnswerAtLevel4001)
{
    Scenario s({500100, 500140});
    {
        VerboseLogCapture log(4001);
        s.stream->Seek(500000, nullptr);
        EXPECT_TRUE(s.stream->PrepareAfterSeek());
        EXPECT_EQ(log.Count("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|Buffered data: reset"), 1u);
        // The number after the arrow is the preparation's answer. The trace prints the bare target
        // without the 100 allowed on top, which is why 500100 against 500000 still gives 1.
        EXPECT_TRUE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|  Decoder (buffered data): pos=500100 < (500000) => 1"));
    }
    {
        VerboseLogCapture log(4001);
        s.stream->ResetStream();
        EXPECT_EQ(log.Count("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|Buffered data: reset"), 1u);
    }
}

// A target at or past the known end is cut to 1000, and from there neither the preparation nor a
// Read asks the parent for a packet. The preparation still succeeds, since an empty rest of the
// stream is a valid place to land.
TEST(StreamDecoderImpl, SeekAtOrPastTheEndDeliversNothing)
{
    for (std::int64_t target : {1000, 5000}) {
        Scenario s({0, 40, 960}, 1000);
        s.stream->Seek(target, nullptr);
        EXPECT_EQ(s.parent->seekPosition, 1000) << "clamped to the end";
        EXPECT_TRUE(s.stream->PrepareAfterSeek());
        EXPECT_FALSE(s.stream->Read());
        EXPECT_EQ(s.parent->CountCalls("ReadPacket"), 0u);
        EXPECT_EQ(s.stream->GetSeekPosition(), 1000);
    }
}

// kNoTime is the smallest 64-bit value. Taken for a real end it would lie before any target, so
// this seek would be clamped to it and nothing would be read.
TEST(StreamDecoderImpl, UnknownEndTimeMeansNoEnd)
{
    Scenario s({0, 40}, kNoTime);
    s.stream->Seek(40, nullptr);
    EXPECT_TRUE(s.stream->PrepareAfterSeek());
    EXPECT_EQ(s.parent->CountCalls("ReadPacket"), 1u) << "pre-decoded";
    EXPECT_EQ(s.stream->GetSeekPosition(), 40) << "the parent's answer, not INT64_MIN";
    EXPECT_EQ(s.ReadAll(), (Items{{40, 40}}));
}

TEST(StreamDecoderImpl, SeekPassesThisStreamAsInitiatorWhenNoneIsGiven)
{
    Scenario s({0});
    s.stream->Seek(0, nullptr);
    EXPECT_EQ(s.parent->seekInitiator, static_cast<IStream*>(s.stream.get()));
    boost::intrusive_ptr<IStream> other = new FakeRawStream();
    s.stream->Seek(0, other);
    EXPECT_EQ(s.parent->seekInitiator, other.get());
}

// The buffered item is the engine's output from before the seek: the seek's reset drops it,
// whether the preparation or a Read makes that reset.
TEST(StreamDecoderImpl, StoppedStreamKeepsItsBufferedItemUntilTheSeeksReset)
{
    // The first Read covers 0 to 40. The item at 200 then leaves a gap, so the second Read returns
    // a filler and keeps 200 pending.
    Scenario s({0, 200, 240});
    ASSERT_TRUE(s.stream->Read());
    auto filler = s.stream->Read();
    ASSERT_TRUE(filler);
    ASSERT_EQ(filler->GetTimeStamp(), 40) << "a filler, with the item at 200 buffered behind it";
    s.stream->Stop();
    EXPECT_FALSE(s.stream->Read());
    s.stream->Seek(200, nullptr);
    s.stream->Stop();
    EXPECT_FALSE(s.stream->Read()) << "stopped again before any engine call";
    EXPECT_EQ(std::count(s.engine->calls.begin(), s.engine->calls.end(), "Reset 200"), 0);
    s.stream->Seek(200, nullptr);
    EXPECT_EQ(s.ReadAll(), (Items{{200, 40}, {240, 40}})) << "decoded afresh from the parent at 200";
    // Two seeks went to 200, but the stop after the first kept the engine from being called, so a
    // single reset serves both.
    EXPECT_EQ(std::count(s.engine->calls.begin(), s.engine->calls.end(), "Reset 200"), 1);

    // The same start, but now the preparation makes the reset. If the pending item survived, the
    // next Read would give a filler or 200 instead of 240.
    Scenario prepared({0, 200, 240});
    ASSERT_TRUE(prepared.stream->Read());
    ASSERT_TRUE(prepared.stream->Read()); // filler; 200 buffered
    prepared.stream->Seek(240, nullptr);
    EXPECT_TRUE(prepared.stream->PrepareAfterSeek());
    auto first = prepared.stream->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTimeStamp(), 240) << "the prepare dropped the buffered item";
}

// A position query on a stream that was just sought has to decode an item to learn where it is. It
// therefore makes the seek's reset itself and keeps the item, and the preparation then finds the
// work done: it neither seeks the parent nor resets the engine again.
TEST(StreamDecoderImpl, PositionQueryBetweenSeekAndPrepareSeesAPostSeekItem)
{
    // The engine had 200 buffered before the seek; the query does the reset first.
    Scenario stale({0, 200, 500, 540});
    ASSERT_TRUE(stale.stream->Read());
    ASSERT_TRUE(stale.stream->Read()); // filler; 200 buffered
    boost::intrusive_ptr<IStream> caller = new FakeRawStream();
    stale.stream->Seek(500, caller);
    EXPECT_EQ(stale.stream->GetPosition(), 500);
    EXPECT_TRUE(stale.stream->PrepareAfterSeek());
    EXPECT_EQ(stale.ReadAll(), (Items{{500, 40}, {540, 40}}));
    EXPECT_EQ(stale.parent->CountCalls("Seek 500"), 1u) << "the parent is sought once per seek";
    EXPECT_EQ(stale.parent->seekInitiator, caller.get()) << "with the caller's initiator";
    EXPECT_EQ(std::count(stale.engine->calls.begin(), stale.engine->calls.end(), "Reset 500"), 1);
    // The first two Reads took the packets 0 and 200. After the seek come 500, 540 and the read
    // that finds the end.
    EXPECT_EQ(stale.parent->CountCalls("ReadPacket"), 2u + 3u) << "no packet is read twice or skipped";
    EXPECT_EQ(*stale.stream->GetStatistic().GetChildren().back().GetChild("ProcessedCount")->GetInt(), 4)
        << "0, the filler, 500, 540";

    // Without any seek the parent is never sought, and nothing is lost.
    Scenario fresh({0, 40, 80});
    EXPECT_EQ(fresh.stream->GetPosition(), 0);
    EXPECT_TRUE(fresh.stream->PrepareAfterSeek());
    EXPECT_EQ(fresh.ReadAll(), (Items{{0, 40}, {40, 40}, {80, 40}}));
    // Three packets and one read that finds the end. The item decoded for the query is the one
    // that the first Read returns.
    EXPECT_EQ(fresh.parent->Calls(), (std::vector<std::string>{"ReadPacket", "ReadPacket", "ReadPacket", "ReadPacket"}));
}

// The two calls answer different questions. The position is what the next Read will deliver, here
// a filler at 530. The preparation asks where decoding really landed, and 650 is 120 past the
// target, more than the 100 allowed. A false answer discards nothing: fillers at 530, 570 and 610
// lead up to the item.
TEST(StreamDecoderImpl, PrepareAfterAPositionQueryJudgesTheFirstDecodedItemNotTheFiller)
{
    VerboseLogCapture log(4001);
    Scenario s({650, 690});
    s.stream->Seek(530, nullptr);
    EXPECT_EQ(s.stream->GetPosition(), 530) << "a filler from the target comes first";
    EXPECT_FALSE(s.stream->PrepareAfterSeek()) << "the first decoded item starts 120 after the target";
    EXPECT_TRUE(log.Has("Proc/Codecs/CodecBase/StreamDecoderBaseImpl|  Decoder (buffered data): pos=650 < (530) => 0"));
    EXPECT_EQ(s.ReadAll(), (Items{{530, 40}, {570, 40}, {610, 40}, {650, 40}, {690, 40}}));
}

// The target is the same, but the second seek still drops the item decoded for the query and arms
// a new reset. The parent is sought again as well, so the item at 500 is decoded twice and
// delivered once.
TEST(StreamDecoderImpl, EverySeekArmsTheReset)
{
    Scenario s({500, 540});
    s.stream->Seek(500, nullptr);
    EXPECT_EQ(s.stream->GetPosition(), 500);
    s.stream->Seek(500, nullptr);
    EXPECT_TRUE(s.stream->PrepareAfterSeek());
    EXPECT_EQ(std::count(s.engine->calls.begin(), s.engine->calls.end(), "Reset 500"), 2);
    EXPECT_EQ(s.parent->CountCalls("Seek 500"), 2u);
    EXPECT_EQ(s.ReadAll(), (Items{{500, 40}, {540, 40}}));
}

TEST(StreamDecoderImpl, ResetFlushesTheEngineAndFillsFromTheOldTarget)
{
    Scenario s({0, 40, 300, 340});
    s.stream->Seek(200, nullptr);
    // Makes the preparation buffer the item at 0, which the reset below has to drop; if it stayed,
    // it would come first in the list.
    s.parent->nextPacket = 0;
    ASSERT_TRUE(s.stream->PrepareAfterSeek()); // item at 0 buffered
    s.stream->ResetStream();
    EXPECT_EQ(s.engine->calls.back(), "Flush");
    EXPECT_EQ(s.parent->CountCalls("ResetStream"), 1u);
    // Goes on at the packet at 300. The expected time is still the old target, so the gap from 200
    // is filled with 40, 40 and 20.
    s.parent->nextPacket = 2;
    EXPECT_EQ(s.ReadAll(), (Items{{200, 40}, {240, 40}, {280, 20}, {300, 40}, {340, 40}}));
}

// A failure must lose neither the place nor the item in hand. The failed packet delivers nothing,
// so the expected time stays at 40 and the item at 80 gets a filler before it.
TEST(StreamDecoderImpl, FailuresPassOutAndKeepWhatWasBuffered)
{
    Scenario engineFails({0, 40, 80}, kNoTime, {{40, EngineStep{{}, true}}});
    ASSERT_TRUE(engineFails.stream->Read());
    try {
        engineFails.stream->Read();
        FAIL() << "no failure";
    } catch (const DecoderException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "bad packet");
    }
    EXPECT_EQ(engineFails.ReadAll(), (Items{{40, 40}, {80, 40}})) << "a filler covers the failed packet's time";

    Scenario fillerFails({0, 200});
    ASSERT_TRUE(fillerFails.stream->Read());
    fillerFails.stream->fillerFails = true;
    // The filler fails after the item at 200 was decoded. That item has to stay pending, so that
    // the next Read can try the same gap again without going back to the parent.
    EXPECT_THROW(fillerFails.stream->Read(), DecoderException);
    fillerFails.stream->fillerFails = false;
    const std::size_t reads = fillerFails.parent->CountCalls("ReadPacket");
    EXPECT_EQ(fillerFails.ReadAll(), (Items{{40, 40}, {80, 40}, {120, 40}, {160, 40}, {200, 40}}));
    EXPECT_EQ(fillerFails.parent->CountCalls("ReadPacket"), reads + 1) << "only the final end-of-input read";
}

// Callers may change the format they get, so it must share nothing with the parent's or with an
// earlier answer. The codec ID is carried over, while the cleared lossless flag and the new codec
// tag appear in the clone and leave the parent's format as it was.
TEST(StreamDecoderImpl, OutputFormatIsAFreshCloneWrittenByTheEngine)
{
    Scenario s({});
    s.parent->format->SetLosslessFlag(true);
    auto first = s.stream->GetOutputFormat();
    auto second = s.stream->GetOutputFormat();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->GetLosslessFlag());
    EXPECT_EQ(first->GetCodecTag(), 1234);
    EXPECT_EQ(first->GetCodecID(), "mp3");
    EXPECT_TRUE(s.parent->format->GetLosslessFlag());
    EXPECT_EQ(s.parent->format->GetCodecTag(), 0);
}

TEST(StreamDecoderImpl, StatisticsAddOneNodeToTheParents)
{
    Scenario s({0, 40});
    s.parent->format->SetCodecID(Conf::IFormatCodec::CODEC_ID_NONE);
    ASSERT_EQ(s.ReadAll().size(), 2u);
    // Kept in a local because the node below is a reference into its children.
    Core::Property before = s.stream->GetStatistic();
    ASSERT_EQ(before.GetChildren().size(), 2u);
    EXPECT_EQ(*before.GetChildren()[0].GetText(), "fake") << "the parent's own entries stay";
    const Core::Property& node = before.GetChildren()[1];
    EXPECT_EQ(node.GetName(), "Korvel::Proc::Codec::StreamDecoderImpl<class Korvel::Proc::IStreamAudio>::GetStatistic");
    EXPECT_EQ(*node.GetChild("ProcessedCount")->GetInt(), 2);
    // The time is measured, so it can be checked for its lower bound alone.
    EXPECT_GE(*node.GetChild("ProcessingTimeNs")->GetInt(), 0);
    EXPECT_EQ(*node.GetChild("Kind")->GetInt(), 5);
    EXPECT_EQ(*node.GetChild("MediaType")->GetInt(), 2);
    EXPECT_EQ(*node.GetChild("ImplName")->GetText(), ImplNames::FFMPEG);
    EXPECT_EQ(*node.GetChild(Core::PerformanceTimer::CODEC)->GetText(), Conf::IFormatCodec::CODEC_ID_NONE);
    EXPECT_EQ(*node.GetChild("engine")->GetInt(), 7);

    // The codec is looked up when the statistic is made, not remembered from construction, so a
    // later change of the parent's format shows up.
    s.parent->format->SetCodecID("mp3");
    const Core::Property after = s.stream->GetStatistic();
    EXPECT_EQ(*after.GetChildren()[1].GetChild(Core::PerformanceTimer::CODEC)->GetText(), "mp3");
}

// The visitor carries no configuration here. The stream still reports itself under its engine's
// implementation name and passes the visitor on to its parent.
TEST(StreamDecoderImpl, VisitorSeesTheEngineImplementation)
{
    Scenario s({});
    Visitors::PipelineConfigurationVisitor visitor(nullptr);
    s.stream->Accept(visitor);
    EXPECT_EQ(visitor.GetVisitedStreams(), std::vector<std::string>{"StreamDecoderImpl: " + ImplNames::FFMPEG});
    EXPECT_EQ(s.parent->CountCalls("Accept"), 1u);
}

// Turns a construction into a text to compare: the exception's description, or "constructed" if
// nothing was thrown, so an unexpected success shows up as a mismatch. Other exception types pass
// through and fail the test.
std::string ConstructionFailure(const std::function<void()>& construct)
{
    try {
        construct();
    } catch (const DecoderException& exception) {
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "StreamDecoderImpl");
        return *boost::get_error_info<TagDescription>(exception);
    }
    return "constructed";
}

// Construction takes the engine even when it then fails, so a caller can't offer the same engine
// again. This differs from StreamDecoderAudio::Create, which leaves the engine with the caller
// when the media type does not fit.
TEST(StreamDecoderImpl, ConstructionFailuresLeaveTheHolderEmpty)
{
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    std::unique_ptr<DecoderInternal<IStreamAudio>> holder;
    // The object can stand on the stack because its constructor is expected to throw, so no
    // reference counting ever starts.
    EXPECT_EQ(ConstructionFailure([&] { AudioStream stream(parent, holder, {ImplNames::FFMPEG}); }),
              "Decoder is not created.");

    holder = std::make_unique<AudioEngine>();
    parent->format = Conf::CreateFormatCodecVideo();
    EXPECT_EQ(ConstructionFailure([&] { AudioStream stream(parent, holder, {ImplNames::FFMPEG}); }), "Bad Argument");
    EXPECT_FALSE(holder);

    parent->format = Conf::CreateFormatCodecAudio();
    auto refused = std::make_unique<AudioEngine>();
    refused->openResult = false;
    holder = std::move(refused);
    EXPECT_EQ(ConstructionFailure([&] { AudioStream stream(parent, holder, {ImplNames::FFMPEG}); }),
              "Can't open decoder for stream specified.");
    EXPECT_FALSE(holder);

    holder = std::make_unique<AudioEngine>();
    // This engine is not told to refuse, but an empty list of implementation names ends in the
    // same message as a refused open.
    EXPECT_EQ(ConstructionFailure([&] { AudioStream stream(parent, holder, {}); }),
              "Can't open decoder for stream specified.");
}

// The first name in the list wins, so FFMPEG_FDK is reported here although FFMPEG is listed too.
// Format and parent object are compared as pointers: the engine gets the parent's own objects, not
// copies.
TEST(StreamDecoderImpl, ConstructionHandsTheEngineTheParentsEndAndObject)
{
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    parent->endTime = 123456;
    parent->parentObject = new FakeRawStream();
    auto owned = std::make_unique<AudioEngine>();
    AudioEngine* engine = owned.get();
    std::unique_ptr<DecoderInternal<IStreamAudio>> holder(owned.release());
    boost::intrusive_ptr<AudioStream> stream = new AudioStream(parent, holder, {ImplNames::FFMPEG_FDK, ImplNames::FFMPEG});
    EXPECT_EQ(engine->m_endTime, 123456);
    EXPECT_EQ(engine->m_parentObject, parent->parentObject);
    EXPECT_EQ(engine->GetImplName(), ImplNames::FFMPEG_FDK);
    EXPECT_EQ(engine->m_formatCodec, parent->format);
}

// For audio, a first item at 1000 would bring a filler from 0. The adapter is ready to make one
// here too, so a call count of 0 shows that the stream never asks for subtitles.
TEST(StreamDecoderImpl, SubtitleStreamsFillNoGaps)
{
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    parent->mediaType = MediaType::Subtitle;
    parent->format = Conf::CreateFormatCodecSubtitle();
    parent->AddPacket(1000);
    auto owned = std::make_unique<QuodrinTest::ScriptedEngine<IStreamSubtitle, FakeSubtitle>>();
    owned->script[1000] = EngineStep{{{1000, 500}}, false};
    std::unique_ptr<DecoderInternal<IStreamSubtitle>> holder(owned.release());
    boost::intrusive_ptr<TestDecoderStream<IStreamSubtitle, FakeSubtitle>> stream =
        new TestDecoderStream<IStreamSubtitle, FakeSubtitle>(parent, holder, {ImplNames::FFMPEG});
    auto item = stream->Read();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetTimeStamp(), 1000);
    EXPECT_EQ(stream->fillerCalls, 0);
}

TEST(StreamDecoderImpl, VideoStreamForwardsSettingsThroughItsInterface)
{
    using RecordingEngine = QuodrinTest::ScriptedEngine<IStreamVideoDecoder, FakeVideoFrame>;
    // An empty settings type: the test is about which object arrives, not what it holds. The
    // engine records the address, so the settings object has to stay alive until the comparison.
    struct NoSettings final : Settings {
        std::string GetClassID() const override { return "none"; }
        std::unique_ptr<Settings> Clone() const override { return std::make_unique<NoSettings>(); }
    };
    boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
    parent->mediaType = MediaType::Video;
    parent->format = Conf::CreateFormatCodecVideo();
    auto owned = std::make_unique<RecordingEngine>();
    RecordingEngine* engine = owned.get();
    std::unique_ptr<DecoderInternal<IStreamVideoDecoder>> holder(owned.release());
    boost::intrusive_ptr<RefCounted<VideoStreamImpl>> stream =
        new RefCounted<VideoStreamImpl>(parent, holder, std::vector<std::string>{ImplNames::FFMPEG});
    // The calls go through the interface to show that the overrides reach the engine from there as
    // well.
    IStreamVideoDecoder& asInterface = *stream;
    const NoSettings settings;
    asInterface.ApplySettings(settings);
    EXPECT_EQ(engine->appliedSettings, std::vector<const Settings*>{&settings}) << "the same object, unchanged";
    EXPECT_EQ(asInterface.GetImplName(), ImplNames::FFMPEG);
}

// The reset that a seek calls for belongs to the first engine call after that seek, whichever
// operation makes it; without a seek the engine is never reset, so a position query in the
// middle of the stream cannot throw away what the engine still holds.
TEST(StreamDecoderImpl, OnlyTheFirstEngineCallAfterASeekResetsTheEngine)
{
    struct Case {
        const char* name;
        bool seekFirst;
        bool queryFirst; // a position query before any Read
    };
    const Case cases[] = {
        {"fresh stream, query after an untimed item", false, false},
        {"fresh stream, query first", false, true},
        {"seek, then a read, then the query", true, false},
        {"seek, then the query", true, true},
    };
    for (const Case& c : cases) {
        // The first packet makes three items: one without a time stamp and two that the engine
        // keeps queued behind it.
        Scenario s({0, 120}, kNoTime, {{0, EngineStep{{{kNoTime, 40}, {40, 40}, {80, 40}}, false}}});
        // The untimed item leaves the expected time at 0, so the item at 40 would otherwise get a
        // filler. With filling off, the list holds the engine's items alone.
        s.stream->fillerDuration = 0;
        if (c.seekFirst) {
            s.stream->Seek(0, nullptr);
        }
        Items items;
        if (c.queryFirst) {
            EXPECT_EQ(s.stream->GetPosition(), kNoTime) << c.name << ": the pending item has no time stamp";
        } else {
            const auto untimed = s.stream->Read();
            ASSERT_TRUE(untimed) << c.name;
            items.emplace_back(untimed->GetTimeStamp(), untimed->GetDuration());
            // The untimed item gave no position, so the query takes the next item out of the
            // engine's queue. A reset at this point would lose 40 and 80.
            EXPECT_EQ(s.stream->GetPosition(), 40) << c.name << ": the next queued item";
        }
        const Items rest = s.ReadAll();
        items.insert(items.end(), rest.begin(), rest.end());
        EXPECT_EQ(items, (Items{{kNoTime, 40}, {40, 40}, {80, 40}, {120, 40}})) << c.name;
        EXPECT_EQ(s.EngineCalls("Reset 0"), c.seekFirst ? 1u : 0u) << c.name;
        EXPECT_FALSE(s.stream->PrepareAfterSeek()) << c.name << ": judged by the first item made, untimed";
        EXPECT_EQ(s.EngineCalls("Reset 0"), c.seekFirst ? 1u : 0u) << c.name << ": the preparation comes too late";
    }
}

// A Read between a seek and its preparation decodes after the seek's reset, for video as for
// audio; the preparation that follows keeps what that Read decoded and resets nothing.
TEST(StreamDecoderImpl, ReadBeforeThePreparationDecodesAfterTheReset)
{
    const std::map<std::int64_t, EngineStep> script{
        {0, EngineStep{{{0, 40}, {40, 40}, {80, 40}}, false}},
        {1000, EngineStep{{{1000, 40}}, false}},
        {1040, EngineStep{{{1040, 40}}, false}},
    };
    // Written for any stream and engine type, so audio and video go through the same steps and the
    // same expectations.
    const auto run = [&](auto& stream, auto& engine, FakeRawStream& parent) {
        for (const auto& [time, step] : script) {
            parent.AddPacket(time);
            engine.script[time] = step;
        }
        Items items;
        const auto read = [&] {
            const auto item = stream.Read();
            if (item) {
                items.emplace_back(item->GetTimeStamp(), item->GetDuration());
            }
        };
        read(); // 0; the engine keeps 40 and 80 queued
        stream.Seek(1000, nullptr);
        // Has to deliver 1000. Without the reset, the queued 40 from before the seek would come
        // out here.
        read();
        EXPECT_TRUE(stream.PrepareAfterSeek());
        read();
        read();
        EXPECT_EQ(items, (Items{{0, 40}, {1000, 40}, {1040, 40}}));
        EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "Reset 1000"), 1);
    };
    {
        boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
        auto owned = std::make_unique<AudioEngine>();
        // Taken before release(); the engine itself lives on inside the stream, so the reference
        // stays good.
        AudioEngine& engine = *owned;
        std::unique_ptr<DecoderInternal<IStreamAudio>> holder(owned.release());
        boost::intrusive_ptr<AudioStream> stream = new AudioStream(parent, holder, {ImplNames::FFMPEG});
        run(*stream, engine, *parent);
    }
    {
        boost::intrusive_ptr<FakeRawStream> parent = new FakeRawStream();
        parent->mediaType = MediaType::Video;
        parent->format = Conf::CreateFormatCodecVideo();
        auto owned = std::make_unique<VideoEngine>();
        VideoEngine& engine = *owned;
        std::unique_ptr<DecoderInternal<IStreamVideoDecoder>> holder(owned.release());
        boost::intrusive_ptr<RefCounted<VideoStreamImpl>> stream =
            new RefCounted<VideoStreamImpl>(parent, holder, std::vector<std::string>{ImplNames::FFMPEG});
        run(*stream, engine, *parent);
    }
}

// A query that waits for the lock while a Read takes the pending slot and sets the position
// answers with that position: it decodes nothing more.
TEST(StreamDecoderImpl, PositionQueryReChecksTheCacheUnderTheLock)
{
    // The scenario is declared before the future, so it is destroyed after it. A future from
    // std::async waits for its task in its destructor, and that task uses the stream.
    Scenario s({0, 100});
    s.stream->fillerDuration = 0;
    std::future<std::int64_t> query;
    s.hooked->beforeReadPacket = [&] {
        if (query.valid()) {
            return;
        }
        // The Read holds the lock here, and the position is still unknown.
        query = std::async(std::launch::async, [&] { return s.stream->GetPosition(); });
        // Gives the query time to reach the lock. Waiting on the future instead would hang,
        // because the query needs the lock that this Read holds. If the query is slower than this,
        // it finds the position already set and the answer is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const auto first = s.stream->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTimeStamp(), 0);
    // Without the second look under the lock, the query would decode the next packet and answer
    // 100, and the parent would count two packet reads.
    EXPECT_EQ(query.get(), 40) << "the end of the item just read, not the next item's time";
    EXPECT_EQ(s.parent->CountCalls("ReadPacket"), 1u);
    EXPECT_EQ(s.ReadAll(), (Items{{100, 40}}));
}

// Operations that make no engine call leave the seek's reset to the first one that does: a
// stream reset (which only flushes), a Read that stops at the end time or on the stop flag.
TEST(StreamDecoderImpl, TheSeeksResetWaitsForAnEngineCall)
{
    struct Case {
        const char* name;
        std::function<void(Scenario&)> between; // after Seek(40)
    };
    const Case cases[] = {
        {"stream reset", [](Scenario& s) { s.stream->ResetStream(); }},
        {"stop, a read and a seek",
         [](Scenario& s) {
             s.stream->Stop();
             EXPECT_FALSE(s.stream->Read());
             s.stream->Seek(40, nullptr);
         }},
        {"a seek past the end and a read",
         [](Scenario& s) {
             s.stream->Seek(1000, nullptr);
             EXPECT_FALSE(s.stream->Read());
             s.stream->Seek(40, nullptr);
         }},
    };
    for (const Case& c : cases) {
        // Packet 0 leaves a second item at 40 in the engine's queue, with the same time as the
        // item of packet 40. If the reset were lost, 40 would be delivered twice.
        Scenario s({0, 40, 80}, 1000, {{0, EngineStep{{{0, 40}, {40, 40}}, false}}});
        ASSERT_TRUE(s.stream->Read()); // 0; the engine keeps 40 queued
        s.stream->Seek(40, nullptr);
        c.between(s);
        EXPECT_EQ(s.EngineCalls("Reset 40"), 0u) << c.name;
        EXPECT_EQ(s.ReadAll(), (Items{{40, 40}, {80, 40}})) << c.name << ": the queued 40 is gone";
        EXPECT_EQ(s.EngineCalls("Reset 40"), 1u) << c.name;
        // The target of 1000 was replaced by a later seek before the engine was needed, so the
        // reset carries the latest target.
        EXPECT_EQ(s.EngineCalls("Reset 1000"), 0u) << c.name;
    }
}

// Stop and Seek from two threads: however they interleave, the stream and its parent end up
// both stopped or both running.
TEST(StreamDecoderImpl, StopAndSeekAreOrdered)
{
    for (const bool stopInsideSeek : {false, true}) {
        Scenario s({0, 40, 80});
        std::future<void> other;
        // The other call starts inside this one; wait for it a while, so that without ordering
        // it runs to its end in the middle of this one.
        const auto startOther = [&](std::function<void()> call) {
            if (other.valid()) {
                return;
            }
            other = std::async(std::launch::async, std::move(call));
            // The wait has to be limited: when the two calls are ordered as they should be, the
            // other one can't finish before this one returns.
            other.wait_for(std::chrono::milliseconds(200));
        };
        if (stopInsideSeek) {
            s.hooked->beforeSeek = [&] { startOther([&] { s.stream->Stop(); }); };
            s.stream->Seek(40, nullptr);
        } else {
            s.hooked->beforeStop = [&] { startOther([&] { s.stream->Seek(40, nullptr); }); };
            s.stream->Stop();
        }
        // The other call goes through the same hooked parent, so it must be over before the hooks
        // are cleared.
        other.get();
        s.hooked->beforeSeek = nullptr;
        s.hooked->beforeStop = nullptr;
        EXPECT_EQ(s.stream->IsStopped(), s.parent->IsStopped()) << stopInsideSeek;
        // The call that started second ran after the other one.
        EXPECT_EQ(s.stream->IsStopped(), stopInsideSeek) << stopInsideSeek;
        EXPECT_TRUE(s.stream->PrepareAfterSeek());
        // The preparation succeeds on a stopped stream too, but nothing can be read from it. When
        // the Seek came second, the stream runs on from the packet at 40.
        EXPECT_EQ(s.ReadAll(), stopInsideSeek ? Items{} : (Items{{40, 40}, {80, 40}})) << stopInsideSeek;
    }
}

// The parent's null packet after a stop is no end of input: the engine is not drained, neither
// by a Read nor by a preparation, and nothing of it reaches the items after the next seek.
TEST(StreamDecoderImpl, StopInsideAReadIsNotTheEndOfInput)
{
    for (const bool inPreparation : {false, true}) {
        // Packet 0 yields nothing, so one Read or preparation has to ask for a second packet, and
        // that is where the stop comes in. Packet 40 makes two items, which lets the last check
        // see whether anything was lost or left over.
        Scenario s({0, 40, 80}, kNoTime, {{0, EngineStep{{}, false}}, {40, EngineStep{{{0, 40}, {40, 40}}, false}}});
        int reads = 0;
        s.hooked->beforeReadPacket = [&] {
            if (++reads == 2) {
                // Runs inside the stream's own call, so Stop has to be able to finish while a Read
                // or a preparation is still under way.
                s.stream->Stop();
            }
        };
        if (inPreparation) {
            s.stream->Seek(0, nullptr);
            EXPECT_TRUE(s.stream->PrepareAfterSeek());
        } else {
            EXPECT_FALSE(s.stream->Read());
        }
        // A null passed to Decode is how the engine is told to drain at the end of input.
        EXPECT_EQ(s.EngineCalls("Decode null"), 0u) << inPreparation;
        s.hooked->beforeReadPacket = nullptr;
        s.stream->Seek(0, nullptr);
        EXPECT_EQ(s.ReadAll(), (Items{{0, 40}, {40, 40}, {80, 40}})) << inPreparation;
    }
}

// Times that go back and forth between 0 and 4000 get fillers once, as a monotonic time line
// would: later jumps forward land inside what was already delivered.
TEST(StreamDecoderImpl, FillersNeverCoverTheSameTimeTwice)
{
    std::map<std::int64_t, EngineStep> script;
    std::vector<std::int64_t> packets;
    for (std::int64_t i = 0; i < 20; ++i) {
        // The packet times merely pick the script steps; the items jump between 0 and 4000
        // regardless of them.
        packets.push_back(i);
        script[i] = EngineStep{{{i % 2 == 0 ? 0 : 4000, 40}}, false};
    }
    Scenario s(packets, kNoTime, script);
    const Items items = s.ReadAll();
    // This comes to 99, so 119 items in all. After the first jump the time line has reached 4040.
    // The later items at 0 do not pull it back, so further jumps to 4000 find nothing to fill.
    const std::int64_t fillers = (4000 - 40) / 40; // from the end of the first item to 4000, once
    EXPECT_EQ(items.size(), 20u + static_cast<std::size_t>(fillers));
    EXPECT_EQ(s.stream->fillerCalls, fillers);

    // A seek starts the time line afresh: the same jump is filled again.
    s.stream->Seek(0, nullptr);
    s.parent->nextPacket = 0;
    EXPECT_EQ(s.ReadAll().size(), 20u + static_cast<std::size_t>(fillers));
}

} // namespace
