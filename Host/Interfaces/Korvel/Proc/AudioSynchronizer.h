#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <functional>

namespace Korvel::Proc {

// Time stamps for the blocks an audio decoder outputs, and the holes in its input.
//
// Blocks are stamped from a sample clock: an anchor time plus the samples output since the
// anchor, at the block's rate. So the blocks of clean input are contiguous, whatever the
// decoder's delay, without rounding drift. The clock is anchored by the first timed packet after
// construction or Reset, at that packet's time plus the skip samples it carries
// (AV_PKT_DATA_SKIP_SAMPLES: the MP4 priming frames, the MP3 encoder delay), counted at the rate
// of the first block that follows.
//
// Holes are measured on packet times, never on the output: a timed packet that starts more
// than kGapTolerance after the end (time stamp + duration) of the previous packet reports the
// difference through the gap callback, before it is decoded, and the clock then moves on by the
// whole difference, whatever silence the callback added. A packet whose decoder output is
// shorter than its duration (a priming packet that gives nothing, a first MP3 frame shortened
// by its skip samples) thus opens no hole. Packets without a time stamp, or after a packet
// without a duration, measure nothing. Smaller differences, and overlaps, leave the clock
// alone.
//
// A timed packet that starts more than kGapTolerance before the previous packet's time stamp
// (a source that was rewound, for instance by a stream reset, which keeps this state) anchors
// the clock afresh at its own time, like the first packet after a Reset: nothing is dropped up
// to the old position. The only packet dropped is an exact repeat of the previous one (same
// time stamp, duration and bytes).
//
// With a decoder that holds frames back, the blocks of a packet come out after later packets
// were shown here; the silence for a hole is then stamped before the held-back blocks instead
// of after them, and the time line stays contiguous.
//
// The callback runs on the caller's thread inside ProcessPacket and may call GetTimeStamp
// (for the silence it adds): the state it sees is the one from before the packet.
class KORVEL_API AudioSynchronizer {
public:
    enum ProcessResult : int {
        Decode = 0,
        Drop = 1,
        // Decode, after a hole was reported through the callback.
        DecodeAfterGap = 2,
    };

    static constexpr std::int64_t kGapTolerance = 2000; // microseconds

    explicit AudioSynchronizer(std::function<void(std::int64_t)> gapCallback);
    AudioSynchronizer(const AudioSynchronizer&) = delete;
    AudioSynchronizer& operator=(const AudioSynchronizer&) = delete;
    ~AudioSynchronizer();

    // Starts afresh: the next timed packet anchors the clock. The position (INT64_MIN: none
    // known) is only recorded; a hole between it and the first packet is the stream's to fill.
    void Reset(std::int64_t position);
    ProcessResult ProcessPacket(const boost::intrusive_ptr<const IDataPacket>& packet);
    // Once per block, in output order: the block's start, and the clock moves past it.
    // INT64_MIN before any timed packet.
    std::int64_t GetTimeStamp(const boost::intrusive_ptr<const IDataAudio>& block);

    std::int64_t GetResetPosition() const noexcept { return m_resetPosition; }

private:
    void Anchor(std::int64_t time, std::int64_t skipSamples);

    std::function<void(std::int64_t)> m_gapCallback;
    std::int64_t m_resetPosition;
    // The clock: m_anchorTime + m_samples at m_rate; m_rate 0 until the first block.
    std::int64_t m_anchorTime;
    std::int64_t m_samples = 0;
    std::int32_t m_rate = 0;
    // Skip samples of the anchoring packet, applied at the first block's rate.
    std::int64_t m_pendingSkip = 0;
    std::int64_t m_lastPacketTime;
    std::int64_t m_lastPacketEnd;
    boost::intrusive_ptr<const IDataPacket> m_lastPacket;
};

} // namespace Korvel::Proc
