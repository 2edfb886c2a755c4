/*
 * Tests the StreamImpl template, which holds one decoded item in a pending slot and tracks a
 * position, decoding either on the caller's thread or on a background reading thread.
 * ScriptedStreamImpl supplies DecodeNext from a list of steps and sits on a FakeRawStream that
 * logs what reaches the parent; StreamHandle ends the thread before the stream is destroyed. The
 * earlier tests run without a thread and cover slot, position, seek, stop and reset. The later
 * ones turn on background reading and cover ordering, failures and wake-ups, with time limits on
 * reads that could block.
 */
#include "Support/FakeItems.h"
#include "Support/FakeRawStream.h"

#include <Proc/StreamTemplates/StreamBaseImpl.h>

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Exceptions/ProcExceptions.h>

#include <boost/exception/get_error_info.hpp>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <mutex>
#include <variant>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using QuodrinTest::FakeAudioBlock;
using QuodrinTest::FakeRawStream;
using QuodrinTest::kNoTime;

struct Block {
    std::int64_t timeStamp;
    std::int64_t duration;
};
struct Fail {};
struct WaitForRelease {};
struct SleepInterruptibly {};
using Step = std::variant<Block, Fail, WaitForRelease, SleepInterruptibly>;

// StreamImpl over a script of DecodeNext results; like a decoder stream, it makes nothing
// while stopped.
class ScriptedStreamImpl : public StreamImpl<IStreamRaw, IStreamAudio> {
public:
    ScriptedStreamImpl(const boost::intrusive_ptr<FakeRawStream>& parent, bool backgroundReading,
                       std::deque<Step> script)
        : StreamImpl(parent, backgroundReading), m_parent(parent), m_script(std::move(script))
    {
    }
    // Runs Shutdown again after a StreamHandle has already done so, which means that Shutdown has
    // to stay repeatable.
    ~ScriptedStreamImpl() override { Shutdown(); }

    // Unblock has to come first. A thread inside a WaitForRelease step waits on a
    // std::condition_variable, which a boost interruption does not wake, so joining it before the
    // release would hang.
    void Shutdown()
    {
        Unblock();
        StopReadingThread();
    }

    void Reserved() override {}
    Core::Property GetStreamProperty() override { return Core::Property(""); }
    Core::Property GetStatistic() override { return Core::Property(""); }
    boost::intrusive_ptr<Conf::IFormatCodecAudio> GetOutputFormat() const override { return nullptr; }

    std::string CodecId() { return GetCachedCodecID(); }

    int DecodeCalls() const
    {
        std::lock_guard lock(m_mutex);
        return m_decodeCalls;
    }
    // Lets a WaitForRelease step finish.
    void Unblock()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_releasedCondition.notify_all();
    }
    // Turns true when a WaitForRelease or SleepInterruptibly step begins and is not reset. Tests
    // poll it to know that the thread is inside DecodeNext.
    bool WaitingForRelease() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

    // The position that last reached SeekImpl, after the template has clamped it; kNoTime until
    // the first seek.
    std::int64_t sought = kNoTime;

protected:
    // Logged on the parent, so that a single list shows the order of this call and the parent's
    // own Accept.
    void ApplyVisitor(IStreamVisitor&) override { m_parent->Log("ApplyVisitor"); }

    ItemPtr DecodeNext() override
    {
        std::unique_lock lock(m_mutex);
        // Counted before the stop check, so calls that answer null are included.
        ++m_decodeCalls;
        if (IsStopped() || m_script.empty()) {
            return nullptr;
        }
        // Copied because pop_front destroys the element. The step is used up before it runs, so a
        // Fail raises once and the next call goes on with the step after it.
        const Step step = m_script.front();
        m_script.pop_front();
        if (std::holds_alternative<Fail>(step)) {
            RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION("test"), "decode failed");
        }
        if (std::holds_alternative<SleepInterruptibly>(step)) {
            m_waiting = true;
            // The loop below does not return, so keeping the mutex would block WaitingForRelease,
            // and with it the test that polls for this step.
            lock.unlock();
            // Stands for a slow parent that honours interruption.
            for (;;) {
                // The way out of the loop: boost throws thread_interrupted here once the thread
                // has been interrupted. The std sleep below does not react to interruption, so it
                // is kept short.
                boost::this_thread::interruption_point();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (std::holds_alternative<WaitForRelease>(step)) {
            m_waiting = true;
            // The wait gives up the mutex while blocked, which lets the test poll
            // WaitingForRelease and call Unblock. The flag stays set, so an Unblock that comes
            // before this step is not lost.
            m_releasedCondition.wait(lock, [this] { return m_released; });
            return nullptr;
        }
        const auto& block = std::get<Block>(step);
        return new FakeAudioBlock(block.timeStamp, block.duration);
    }

    void SeekImpl(std::int64_t position, boost::intrusive_ptr<IStream>) override { sought = position; }
    std::int64_t GetSeekPositionImpl() override { return sought; }

private:
    boost::intrusive_ptr<FakeRawStream> m_parent;
    mutable std::mutex m_mutex;
    std::condition_variable m_releasedCondition;
    std::deque<Step> m_script;
    int m_decodeCalls = 0;
    bool m_released = false;
    bool m_waiting = false;
};

using ScriptedStream = RefCounted<ScriptedStreamImpl>;

// Stops the reading thread before the last reference goes: the thread makes virtual calls on
// the stream, so it must be joined before the stream's destruction begins.
class StreamHandle {
public:
    explicit StreamHandle(boost::intrusive_ptr<ScriptedStream> stream) : m_stream(std::move(stream)) {}
    // Not copyable, and therefore not movable either: a second handle would shut the stream down
    // while the first still uses it. MakeStream can still return one, because C++17 builds a
    // returned temporary in place.
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    ~StreamHandle() { m_stream->Shutdown(); }
    ScriptedStream* operator->() const { return m_stream.get(); }

private:
    boost::intrusive_ptr<ScriptedStream> m_stream;
};

StreamHandle MakeStream(const boost::intrusive_ptr<FakeRawStream>& parent, std::deque<Step> script,
                        bool backgroundReading = false)
{
    return StreamHandle(new ScriptedStream(parent, backgroundReading, std::move(script)));
}

class StreamBaseImpl : public ::testing::Test {
protected:
    boost::intrusive_ptr<FakeRawStream> m_parent = new FakeRawStream();
};

TEST_F(StreamBaseImpl, PositionQueryDecodesIntoThePendingSlot)
{
    auto stream = MakeStream(m_parent, {Block{1000, 40}, Block{1040, 40}});
    // No position is known yet, so the query decodes the first item, leaves it in the slot and
    // answers with its start. Once that item is read, the position is its end, 1000 + 40 = 1040,
    // and the second query needs no decoding.
    EXPECT_EQ(stream->GetPosition(), 1000);
    EXPECT_EQ(stream->DecodeCalls(), 1);

    auto first = stream->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTimeStamp(), 1000);
    EXPECT_EQ(stream->DecodeCalls(), 1) << "the pending item is delivered without decoding";

    EXPECT_EQ(stream->GetPosition(), 1040);
    EXPECT_EQ(stream->DecodeCalls(), 1) << "the end of the item read is cached";

    auto second = stream->ReadData();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetTimeStamp(), 1040);
    EXPECT_EQ(stream->GetPosition(), 1080);
}

TEST_F(StreamBaseImpl, PositionOfAnItemSaturatesAndWithoutDurationIsItsStart)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // One block for each way of working out an end: max - 10 + 40 would pass the maximum by 30,
    // the second has no duration to add, and the third has a duration but no start.
    auto stream = MakeStream(m_parent, {Block{kMax - 10, 40}, Block{500, kNoTime}, Block{kNoTime, 40}});
    ASSERT_TRUE(stream->Read());
    EXPECT_EQ(stream->GetPosition(), kMax) << "the end saturates instead of wrapping";
    ASSERT_TRUE(stream->Read());
    EXPECT_EQ(stream->GetPosition(), 500) << "an item without a duration ends, as far as known, at its start";
    ASSERT_TRUE(stream->Read());
    EXPECT_EQ(stream->GetPosition(), 500) << "an item without a time stamp leaves the position";
}

TEST_F(StreamBaseImpl, ExhaustedInputKeepsThePositionAsItWas)
{
    auto empty = MakeStream(m_parent, {});
    EXPECT_EQ(empty->GetPosition(), kNoTime);

    auto stream = MakeStream(m_parent, {Block{0, 40}});
    ASSERT_TRUE(stream->Read());
    // The read that finds no item must not touch the position, which stays at the end of the last
    // one, 0 + 40.
    EXPECT_FALSE(stream->Read());
    EXPECT_EQ(stream->GetPosition(), 40);
}

TEST_F(StreamBaseImpl, StopStillDeliversThePendingItem)
{
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}});
    // Fills the slot before the stop, so one item is left to deliver. The second Read gets null
    // although the script still holds a block, because DecodeNext makes nothing while stopped.
    ASSERT_EQ(stream->GetPosition(), 0);
    stream->Stop();
    EXPECT_TRUE(stream->IsStopped());
    EXPECT_EQ(m_parent->CountCalls("Stop"), 1u);
    ASSERT_TRUE(stream->Read());
    EXPECT_FALSE(stream->Read());
}

TEST_F(StreamBaseImpl, SeekClampsToTheParentsEnd)
{
    struct Case {
        std::int64_t endTime;
        std::int64_t position;
        std::int64_t expected;
    };
    // An unknown end is the smallest int64 value, so a plain minimum of position and end would
    // turn 2000 into kNoTime; the fifth case guards against that. Negative and unknown positions
    // pass through unchanged.
    for (const Case& c : {Case{1000, 2000, 1000}, Case{1000, 1000, 1000}, Case{1000, 500, 500},
                          Case{1000, -5, -5}, Case{kNoTime, 2000, 2000}, Case{kNoTime, kNoTime, kNoTime}}) {
        m_parent->endTime = c.endTime;
        auto stream = MakeStream(m_parent, {});
        stream->Seek(c.position, nullptr);
        EXPECT_EQ(stream->sought, c.expected) << "end " << c.endTime << ", seek " << c.position;
    }
}

TEST_F(StreamBaseImpl, SeekClearsStopPendingItemAndPosition)
{
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{500, 40}});
    ASSERT_EQ(stream->GetPosition(), 0);
    stream->Stop();
    stream->Seek(500, nullptr);
    EXPECT_FALSE(stream->IsStopped());
    // The script does not rewind on a seek: the item at 500 comes next because the one at 0 has
    // already left the script. Had the stop flag survived the seek, DecodeNext would answer null.
    auto item = stream->Read();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetTimeStamp(), 500) << "the item pending before the seek was dropped";
}

TEST_F(StreamBaseImpl, ResetDropsThePendingItemButKeepsStopAndPosition)
{
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}, Block{80, 40}});
    ASSERT_TRUE(stream->Read());
    stream->ResetStream();
    EXPECT_EQ(m_parent->CountCalls("ResetStream"), 1u);
    EXPECT_EQ(stream->GetPosition(), 40);

    // This time the slot is full when the stream stops. A stop alone would still deliver that
    // item, so the null from Read shows that the reset emptied the slot and left the flag set.
    auto other = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}});
    ASSERT_EQ(other->GetPosition(), 0);
    other->Stop();
    other->ResetStream();
    EXPECT_TRUE(other->IsStopped());
    EXPECT_FALSE(other->Read()) << "the pending item was dropped and nothing is decoded while stopped";
}

TEST_F(StreamBaseImpl, AcceptVisitsThisStreamBeforeTheParent)
{
    struct NullVisitor : IStreamVisitor {
        void VisitStream(const std::string&, IStreamVideoDecoder*) override {}
    } visitor;
    auto stream = MakeStream(m_parent, {});
    stream->Accept(visitor);
    EXPECT_EQ(m_parent->Calls(), (std::vector<std::string>{"ApplyVisitor", "Accept"}));
}

TEST_F(StreamBaseImpl, FailuresLeaveSlotAndPositionAsTheyWere)
{
    // The Fail step is used up when it raises, so the second query reaches the block at 0. That
    // works only if the failed decode left neither an item nor a position behind.
    auto fresh = MakeStream(m_parent, {Fail{}, Block{0, 40}});
    EXPECT_THROW(fresh->GetPosition(), DecoderException);
    EXPECT_EQ(fresh->GetPosition(), 0);

    auto stream = MakeStream(m_parent, {Block{0, 40}, Fail{}, Block{40, 40}});
    ASSERT_TRUE(stream->Read());
    EXPECT_THROW(stream->Read(), DecoderException);
    EXPECT_EQ(stream->GetPosition(), 40) << "position of the last item read";
    auto next = stream->Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetTimeStamp(), 40);
}

TEST_F(StreamBaseImpl, CachesTheCodecIdOnceTheParentHasOne)
{
    auto stream = MakeStream(m_parent, {});
    // The lack of an id must not be cached, or the later mp3 would go unseen. The first real id is
    // then kept, even after the parent changes to aac.
    EXPECT_EQ(stream->CodecId(), Conf::IFormatCodec::CODEC_ID_NONE);
    m_parent->format->SetCodecID("mp3");
    EXPECT_EQ(stream->CodecId(), "mp3");
    m_parent->format->SetCodecID("aac");
    EXPECT_EQ(stream->CodecId(), "mp3");
}

TEST_F(StreamBaseImpl, NullParentIsAnInvalidArgument)
{
    try {
        ScriptedStream stream(nullptr, false, {});
        FAIL() << "constructed";
    } catch (const std::invalid_argument& exception) {
        // Searching backwards from index 0 can match only at the very start, so a result of 0
        // means that the message begins with this line; whatever follows it is left open.
        EXPECT_EQ(std::string(exception.what()).rfind("parentStream is NULL.\n", 0), 0u);
        const auto& info = dynamic_cast<const boost::exception&>(exception);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(info), "StreamImpl");
        EXPECT_EQ(boost::get_error_info<TagDescription>(info), nullptr);
    }
}

// Background reading: the stream's own thread decodes into the pending slot.

class ErrorLogCapture : public google::LogSink {
public:
    // glog keeps the raw pointer, so the destructor has to take it back before the object goes.
    ErrorLogCapture() { google::AddLogSink(this); }
    ~ErrorLogCapture() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity severity, const char* file, const char*, int, const struct ::tm*,
              const char* message, size_t length) override
    {
        if (severity == google::GLOG_ERROR) {
            // glog calls send on the thread that logs, which can be the reading thread, while the
            // test reads the list from its own.
            std::lock_guard lock(m_mutex);
            // The message arrives without glog's line prefix, so the source file is put in front
            // for tests that check where an error came from.
            m_errors.emplace_back(std::string(file) + ": " + std::string(message, length));
        }
    }
    std::vector<std::string> Errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

// Runs f on another thread and fails instead of hanging.
template <class F>
auto WithinSeconds(F f)
{
    auto result = std::async(std::launch::async, std::move(f));
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "hung";
        // A future from std::async waits for its task when destroyed, so leaving this function
        // would block on the hung call. Aborting avoids that.
        std::abort();
    }
    // Rethrows on the calling thread whatever f threw; the tests that expect a DecoderException
    // from a background Read depend on this.
    return result.get();
}

TEST_F(StreamBaseImpl, BackgroundReadingDeliversInOrderThenStops)
{
    ErrorLogCapture log;
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}, Block{80, 40}}, true);
    for (std::int64_t expected : {0, 40, 80}) {
        auto item = WithinSeconds([&] { return stream->Read(); });
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetTimeStamp(), expected);
    }
    // The script is empty after the third block, so DecodeNext gives null; the reading thread
    // takes that as the end of input and stops the stream. The position stays at the end of the
    // last item, 80 + 40 = 120.
    EXPECT_FALSE(WithinSeconds([&] { return stream->Read(); }));
    EXPECT_TRUE(stream->IsStopped());
    EXPECT_EQ(stream->GetPosition(), 120);
    stream->ResetStream(); // joins the thread, which stops the parent on its way out
    EXPECT_GE(m_parent->CountCalls("Stop"), 1u);

    // A seek restarts reading with a new thread.
    stream->Seek(0, nullptr);
    EXPECT_FALSE(stream->IsStopped());
    EXPECT_FALSE(WithinSeconds([&] { return stream->Read(); })) << "script exhausted";
    EXPECT_TRUE(log.Errors().empty());
}

TEST_F(StreamBaseImpl, InterruptingTheReadingThreadLogsNothing)
{
    ErrorLogCapture log;
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}, Block{80, 40}, Block{120, 40}}, true);
    ASSERT_TRUE(WithinSeconds([&] { return stream->Read(); }));
    // The thread has filled the slot again (40) and made the next item (80), which it holds
    // while it waits for the slot to empty.
    while (stream->DecodeCalls() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // DecodeNext holds the mutex from counting the call until its block is made, so a count of 3
    // means that 80 has already left the script. The seek therefore discards both 40 and 80, and
    // 120 is the next block.
    stream->Seek(0, nullptr);
    EXPECT_FALSE(stream->IsStopped());
    auto item = WithinSeconds([&] { return stream->Read(); });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetTimeStamp(), 120) << "the items made before the seek were dropped";
    stream->ResetStream();
    EXPECT_TRUE(log.Errors().empty());
}

TEST_F(StreamBaseImpl, ResetFromAnotherThreadEndsAWaitingRead)
{
    // Many rounds: the reader's wake-up and the end of the thread race each other.
    for (int round = 0; round < 50; ++round) {
        auto stream = MakeStream(m_parent, {SleepInterruptibly{}}, true);
        auto reader = std::async(std::launch::async, [&] { return stream->Read(); });
        // Once this is true the thread is inside a step that only an interruption ends. No item
        // will come, so the reader has to be released by the end of the thread, whether or not it
        // is already waiting.
        while (!stream->WaitingForRelease()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        auto reset = std::async(std::launch::async, [&] { stream->ResetStream(); });
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        ASSERT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(reader.get());
        reset.get();
    }
}

TEST_F(StreamBaseImpl, BackgroundFailureIsRaisedByEveryLaterRead)
{
    ErrorLogCapture log;
    // A failure stored by the time Read takes an item also drops that item, so the script
    // fails first to keep the test deterministic.
    auto stream = MakeStream(m_parent, {Fail{}, Block{80, 40}}, true);
    // Two attempts, because the stored failure has to be raised again and not used up by the first
    // Read. Had the thread gone on after the failure, a read could return the block at 80 and
    // reach ADD_FAILURE.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            WithinSeconds([&] { return stream->Read(); });
            ADD_FAILURE() << "end of input reported instead of the failure";
        } catch (const DecoderException& exception) {
            EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "decode failed");
        }
    }
    stream->ResetStream(); // joins the thread: the failure stopped the stream and its parent
    EXPECT_TRUE(stream->IsStopped());
    EXPECT_GE(m_parent->CountCalls("Stop"), 1u);
    const auto errors = log.Errors();
    // One failure gives one log line, however often Read raises it again.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Proc/StreamTemplates/StreamBaseImpl: Background reading thread: "), std::string::npos);
    EXPECT_NE(errors[0].find("decode failed"), std::string::npos);
}

TEST_F(StreamBaseImpl, BackgroundPositionQueryWaitsForTheThreadsItemAndLeavesIt)
{
    auto stream = MakeStream(m_parent, {Block{1000, 40}, Block{1040, 40}}, true);
    EXPECT_EQ(WithinSeconds([&] { return stream->GetPosition(); }), 1000);
    EXPECT_EQ(stream->GetPosition(), 1000) << "cached";
    auto first = WithinSeconds([&] { return stream->Read(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTimeStamp(), 1000) << "the item the query saw is the one read";
    // The end of the item just read, 1000 + 40, whether or not the thread has already put the next
    // item into the slot.
    EXPECT_EQ(stream->GetPosition(), 1040);
    auto second = WithinSeconds([&] { return stream->Read(); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetTimeStamp(), 1040);
}

// While it exists, every log line fails as it starts: its prefix cannot be written.
class FailingLogLines {
public:
    // glog refuses a second initialisation until it has been shut down, so the destructor undoes
    // this one, and two of these objects must not exist at the same time.
    FailingLogLines() { google::InitGoogleLogging("quodrin_tests", &ThrowingPrefix, nullptr); }
    ~FailingLogLines() { google::ShutdownGoogleLogging(); }
    FailingLogLines(const FailingLogLines&) = delete;
    FailingLogLines& operator=(const FailingLogLines&) = delete;

private:
    static void ThrowingPrefix(std::ostream&, const google::LogMessageInfo&, void*)
    {
        throw std::runtime_error("log line failed");
    }
};

TEST_F(StreamBaseImpl, AFailingLogLineDoesNotEndTheReadingThread)
{
    // A failure leaving the thread function would end the process.
    FailingLogLines failingLog;
    // The scripted failure makes the thread log an error, and that log line throws as well. Read
    // must still raise the decoding failure and not the one from logging.
    auto stream = MakeStream(m_parent, {Fail{}}, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            WithinSeconds([&] { return stream->Read(); });
            ADD_FAILURE() << "end of input reported instead of the failure";
        } catch (const DecoderException& exception) {
            EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "decode failed");
        }
    }
    stream->ResetStream();
    EXPECT_TRUE(stream->IsStopped());
}

TEST_F(StreamBaseImpl, StopWakesAReadWaitingForTheSlot)
{
    auto stream = MakeStream(m_parent, {WaitForRelease{}}, true);
    auto reader = std::async(std::launch::async, [&] { return stream->Read(); });
    while (!stream->WaitingForRelease()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread is still held inside DecodeNext and can neither deliver an item nor end, so the
    // reader can be woken only by Stop itself. The thread is let go by Unblock after the reader
    // has returned.
    stream->Stop();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Read missed the stop";
    EXPECT_FALSE(reader.get());
    stream->Unblock();
}

TEST_F(StreamBaseImpl, ReadWakesWhenTheThreadEndsWithoutAnItem)
{
    // The parent stops the stream from outside between two items: the thread leaves at its
    // loop head and the reader must not wait for it.
    auto stream = MakeStream(m_parent, {Block{0, 40}, Block{40, 40}, Block{80, 40}}, true);
    ASSERT_TRUE(WithinSeconds([&] { return stream->Read(); }));
    stream->Stop();
    // Items made before the stop may still arrive (one in the slot, one in the thread's hands),
    // in order; then every Read answers null at once.
    std::vector<std::int64_t> after;
    // At most two blocks can be left over, so four reads take them all and still see null at least
    // twice.
    for (int read = 0; read < 4; ++read) {
        if (auto item = WithinSeconds([&] { return stream->Read(); })) {
            after.push_back(item->GetTimeStamp());
        }
    }
    ASSERT_LE(after.size(), 2u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // The block at 0 was read before the stop, so index 0 must hold 40 and index 1, if there
        // is one, 80.
        EXPECT_EQ(after[i], 40 * static_cast<std::int64_t>(i + 1));
    }
    // Once the thread is gone, a stopped stream reads nothing.
    stream->ResetStream();
    EXPECT_FALSE(WithinSeconds([&] { return stream->Read(); }));
}

} // namespace
