#pragma once

#include <Proc/Common/StreamTraits.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Exceptions/Raise.h>
#include <Korvel/Proc/Streams.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Korvel::Proc {

inline constexpr const char* kStreamBaseImplSource = "Proc/StreamTemplates/StreamBaseImpl";

template <class Parent, class X>
class StreamImpl;

// The part of a decoder stream that does not depend on how items are made: the pending slot
// behind position queries, the position cache, seeking with clamping to the parent's end, the
// stop flag, and an optional background reading thread.
template <class X>
class StreamImpl<IStreamRaw, X> : public virtual X {
public:
    using Item = typename StreamTraits<X>::Item;
    using ItemPtr = boost::intrusive_ptr<Item>;
    using ReadInterface = typename StreamTraits<X>::ReadInterface;

    static constexpr std::int64_t kNoTime = Proc::kNoTime;

    StreamImpl(const boost::intrusive_ptr<IStreamRaw>& parentStream, bool backgroundReading)
        : m_backgroundReading(backgroundReading), m_parentStream(parentStream)
    {
        if (!m_parentStream) {
            RaiseStandardException<std::invalid_argument>(KORVEL_SOURCE_LOCATION(kStreamBaseImplSource),
                                                          "parentStream is NULL.");
        }
    }

    // A subclass whose DecodeNext the thread calls must stop the thread in its own destructor;
    // this one only catches a thread that nobody stopped.
    ~StreamImpl() override { StopReadingThread(); }

    std::int64_t GetEndTime() override { return m_parentStream->GetEndTime(); }

    std::int64_t GetPosition() override
    {
        const std::int64_t cached = m_position.load();
        if (cached != kNoTime) {
            return cached;
        }
        std::lock_guard lock(m_apiMutex);
        // A Read that held the lock meanwhile may have taken the pending item and set the
        // position: decoding another item now would answer with the one after it.
        if (const std::int64_t settled = m_position.load(); settled != kNoTime) {
            return settled;
        }
        if (m_backgroundReading) {
            // The reading thread owns the slot: wait for its item and leave it there.
            StartReadingThread();
            boost::unique_lock handOff(m_handOffMutex);
            WaitForPendingItem(handOff);
            if (m_storedFailure) {
                boost::rethrow_exception(m_storedFailure);
            }
            if (m_pendingItem) {
                m_position = m_pendingItem->GetTimeStamp();
            }
            return m_position.load();
        }
        if (!m_pendingItem) {
            m_pendingItem = DecodeNext();
        }
        if (m_pendingItem) {
            // An item without a time stamp leaves the position unknown.
            m_position = m_pendingItem->GetTimeStamp();
        }
        return m_position.load();
    }

    boost::intrusive_ptr<IData> ReadData() override { return this->Read(); }

    ItemPtr Read() override
    {
        std::lock_guard lock(m_apiMutex);
        ItemPtr item;
        if (!m_backgroundReading) {
            item = m_pendingItem ? std::exchange(m_pendingItem, nullptr) : DecodeNext();
        } else {
            StartReadingThread();
            boost::unique_lock handOff(m_handOffMutex);
            WaitForPendingItem(handOff);
            item = std::exchange(m_pendingItem, nullptr);
            if (m_storedFailure) {
                boost::rethrow_exception(m_storedFailure);
            }
            m_slotEmptied.notify_all();
        }
        if (item) {
            // An item without a time stamp leaves the position as it was.
            if (const std::int64_t end = ItemEnd(item->GetTimeStamp(), item->GetDuration()); end != kNoTime) {
                m_position = end;
            }
        }
        return item;
    }

    void Seek(std::int64_t position, boost::intrusive_ptr<IStream> initiator) override
    {
        std::lock_guard lock(m_apiMutex);
        StopReadingThread();
        // From clearing the flag to the parent's seek, no Stop may come between: it would
        // leave this stream running over a stopped parent.
        std::lock_guard stopOrder(m_stopSeekMutex);
        m_stopped.exchange(false);
        const std::int64_t endTime = GetEndTime();
        if (endTime != kNoTime) {
            position = std::min(position, endTime);
        }
        m_position = kNoTime;
        m_pendingItem.reset();
        SeekImpl(position, std::move(initiator));
    }

    std::int64_t GetSeekPosition() override { return GetSeekPositionImpl(); }

    bool PrepareAfterSeek() override { return true; }

    // Not under the API mutex, which a Read holds while it decodes: Stop must reach it.
    void Stop() override
    {
        std::lock_guard stopOrder(m_stopSeekMutex);
        m_stopped.exchange(true);
        if (m_backgroundReading) {
            // Wake a Read waiting for the slot; taking the mutex orders this after its test.
            boost::lock_guard handOff(m_handOffMutex);
            m_slotFilled.notify_all();
        }
        m_parentStream->Stop();
    }

    bool IsStopped() override { return m_stopped.load(); }

    void ResetStream() override
    {
        StopReadingThread();
        std::lock_guard lock(m_apiMutex);
        m_pendingItem.reset();
        m_parentStream->ResetStream();
    }

    void Accept(IStreamVisitor& visitor) override
    {
        ApplyVisitor(visitor);
        m_parentStream->Accept(visitor);
    }

protected:
    virtual void ApplyVisitor(IStreamVisitor& visitor) = 0;
    // The next item; null when there is none now.
    virtual ItemPtr DecodeNext() = 0;
    virtual void SeekImpl(std::int64_t position, boost::intrusive_ptr<IStream> initiator) = 0;
    virtual std::int64_t GetSeekPositionImpl() = 0;

    std::string GetCachedCodecID()
    {
        if (m_codecIdCache == Conf::IFormatCodec::CODEC_ID_NONE && m_parentStream->GetFormatCodecBase()->ExistsCodecID()) {
            m_codecIdCache = m_parentStream->GetFormatCodecBase()->GetCodecID();
        }
        return m_codecIdCache;
    }

    // ResetStream calls this without the API mutex, so the thread object has a lock of its own;
    // the reading thread never takes it.
    void StopReadingThread()
    {
        if (!m_backgroundReading) {
            return;
        }
        std::lock_guard lock(m_threadMutex);
        if (!m_readingThread) {
            return;
        }
        m_readingThread->interrupt();
        m_slotEmptied.notify_all();
        m_readingThread->join();
        m_readingThread.reset();
    }

    const boost::intrusive_ptr<IStreamRaw>& GetParentStream() const noexcept { return m_parentStream; }

    // Held by every operation that must not interleave with a Read; recursive.
    std::recursive_mutex& ApiMutex() noexcept { return m_apiMutex; }

    // What GetPosition answers without decoding; INT64_MIN when it has to decode.
    std::int64_t CachedPosition() const noexcept { return m_position.load(); }

    // The item a position query decoded and the next Read returns, or null; under the API mutex.
    const ItemPtr& PendingItem() const noexcept { return m_pendingItem; }

    // Forgets an item that a position query decoded, and the position it gave; true when there
    // was one.
    bool DropPendingItem()
    {
        std::lock_guard lock(m_apiMutex);
        if (!m_pendingItem) {
            return false;
        }
        m_pendingItem.reset();
        m_position = kNoTime;
        return true;
    }

private:
    void StartReadingThread()
    {
        std::lock_guard lock(m_threadMutex);
        if (!m_readingThread) {
            {
                // Cleared before the thread exists, so its own end cannot be overwritten.
                boost::lock_guard handOff(m_handOffMutex);
                m_readingThreadEnded = false;
            }
            m_readingThread = std::make_unique<boost::thread>(&StreamImpl::ReadingThreadLoop, this);
            m_slotEmptied.notify_all();
        }
    }

    void WaitForPendingItem(boost::unique_lock<boost::mutex>& handOff)
    {
        while (!m_pendingItem && !IsStopped() && !m_readingThreadEnded) {
            m_slotFilled.wait(handOff);
        }
    }

    // Nothing may leave the thread function, not even a failure to log (no memory for the
    // diagnostic text).
    static void LogReadingFailure(const boost::exception_ptr& failure) noexcept
    {
        try {
            google::LogMessage(kStreamBaseImplSource, __LINE__, google::GLOG_ERROR).stream()
                << "Background reading thread: " << boost::diagnostic_information(failure, true);
        } catch (...) {
        }
    }

    // Nothing may leave the thread function: a failure of the parent's Stop is kept like a
    // failure to decode.
    void StopFromReadingThread()
    {
        try {
            Stop();
        } catch (...) {
            const boost::exception_ptr failure = boost::current_exception();
            m_stopped.exchange(true);
            LogReadingFailure(failure);
            boost::lock_guard handOff(m_handOffMutex);
            if (!m_storedFailure) {
                m_storedFailure = failure;
            }
            m_slotFilled.notify_all();
        }
    }

    void ReadingThreadLoop()
    {
        try {
            while (!IsStopped()) {
                ItemPtr item;
                try {
                    boost::this_thread::interruption_point();
                    item = DecodeNext();
                } catch (const boost::thread_interrupted&) {
                    throw;
                } catch (...) {
                    const boost::exception_ptr failure = boost::current_exception();
                    LogReadingFailure(failure);
                    // Stored before Stop wakes the reader, so it raises the failure instead of
                    // taking it for the end of input.
                    boost::lock_guard handOff(m_handOffMutex);
                    m_storedFailure = failure;
                }
                if (!item) {
                    StopFromReadingThread();
                }
                boost::unique_lock handOff(m_handOffMutex);
                for (;;) {
                    boost::this_thread::interruption_point();
                    if (!m_pendingItem) {
                        break;
                    }
                    m_slotEmptied.wait(handOff);
                }
                m_pendingItem = std::move(item);
                m_slotFilled.notify_one();
            }
        } catch (const boost::thread_interrupted&) {
        }
        // However the loop ended, a reader waiting for the slot must not wait for this thread.
        boost::lock_guard handOff(m_handOffMutex);
        m_readingThreadEnded = true;
        m_slotFilled.notify_all();
    }

    const bool m_backgroundReading;
    std::recursive_mutex m_apiMutex;
    boost::mutex m_handOffMutex;
    boost::condition_variable m_slotEmptied;
    boost::condition_variable m_slotFilled;
    std::unique_ptr<boost::thread> m_readingThread;
    std::mutex m_threadMutex; // guards m_readingThread
    std::mutex m_stopSeekMutex; // orders Stop against the flag and parent half of Seek
    boost::exception_ptr m_storedFailure;
    std::string m_codecIdCache = Conf::IFormatCodec::CODEC_ID_NONE;
    std::atomic<std::int64_t> m_position{kNoTime};
    ItemPtr m_pendingItem;
    boost::intrusive_ptr<IStreamRaw> m_parentStream;
    std::atomic<bool> m_stopped{false};
    bool m_readingThreadEnded = false; // guarded by m_handOffMutex
};

} // namespace Korvel::Proc
