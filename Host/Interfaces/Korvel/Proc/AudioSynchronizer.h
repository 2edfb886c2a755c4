#pragma once

#include <Korvel/Api.h>
#include <Korvel/Proc/IData.h>

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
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
// difference through the gap callback before the blocks of that packet, and the clock then moves
// on by the whole difference, whatever silence the callback added. A packet whose decoder output is
// shorter than its duration (a priming packet that gives nothing, a first MP3 frame shortened
// by its skip samples) thus opens no hole. Packets without a time stamp, or after a packet
// without a duration, measure nothing. Smaller differences, and overlaps, leave the clock
// alone.
//
// A timed packet that starts more than kGapTolerance before the previous packet's time stamp
// (a source that was rewound, for instance by a stream reset, which keeps this state) anchors
// the clock afresh at its own time, like the first packet after a Reset: nothing is dropped up
// to the old position. The only packet dropped is the previous packet object handed in again
// (a source that delivered it twice); a rewound source makes new packets, which are decoded.
//
// A decoder that holds frames back (frame threads) hands out the blocks of a packet after later
// packets were shown here. A synchronizer made with Ties::ToFrames therefore keeps what a packet
// changes (a new anchor, a hole) until the first decoded frame of that packet or a later one
// comes out: the caller numbers its packets with GetPacketSerial and announces each decoded frame
// with BeginFrame, which reports the hole through the callback, so that the silence sits between
// the blocks of the packets before the hole and those after it, and moves the clock past the
// hole. The first frame after an anchor, when the decoder stamps it, anchors the clock at its own
// time: decoders drop samples that no packet announces (the pre-skip of Opus after a flush), and
// move the frame's time past them. With Ties::ToPackets anchors and holes apply in
// ProcessPacket, before the packet is decoded.
//
// The callback runs on the caller's thread inside ProcessPacket or BeginFrame and may call
// GetTimeStamp (for the silence it adds): the state it sees is the one from before the hole.
class KORVEL_API AudioSynchronizer {
public:
    enum ProcessResult : int {
        Decode = 0,
        Drop = 1,
        // Decode; a hole lies before this packet.
        DecodeAfterGap = 2,
    };

    enum class Ties { ToPackets, ToFrames };

    static constexpr std::int64_t kGapTolerance = 2000; // microseconds
    // Changes kept for frames still to come; beyond it the oldest applies at once, so that a
    // decoder that never outputs cannot make the list grow without end.
    static constexpr std::size_t kMaxPendingChanges = 256;

    explicit AudioSynchronizer(std::function<void(std::int64_t)> gapCallback, Ties ties = Ties::ToPackets);
    AudioSynchronizer(const AudioSynchronizer&) = delete;
    AudioSynchronizer& operator=(const AudioSynchronizer&) = delete;
    ~AudioSynchronizer();

    // Starts afresh: the next timed packet anchors the clock. The position (INT64_MIN: none
    // known) is only recorded; a hole between it and the first packet is the stream's to fill.
    void Reset(std::int64_t position);
    ProcessResult ProcessPacket(const boost::intrusive_ptr<const IDataPacket>& packet);
    // The number ProcessPacket gave the last packet it did not drop: 1 for the first, counting
    // on over Reset. 0 before any.
    std::uint64_t GetPacketSerial() const noexcept { return m_serial; }
    // Ties::ToFrames, before the blocks of each decoded frame: the serial of the packet the frame
    // came from (0 when not known: everything shown so far applies) and the frame's time as the
    // decoder stamps it (INT64_MIN when it does not).
    void BeginFrame(std::uint64_t serial, std::int64_t frameTime);
    // Once per block, in output order: the block's start, and the clock moves past it.
    // INT64_MIN before any timed packet.
    std::int64_t GetTimeStamp(const boost::intrusive_ptr<const IDataAudio>& block);

    std::int64_t GetResetPosition() const noexcept { return m_resetPosition; }

private:
    // What a packet changes on the clock: an anchor (a time and skip samples), or a hole.
    struct Change {
        std::uint64_t serial;
        bool anchor;
        std::int64_t time; // the anchor's time, or the hole's length
        std::int64_t skipSamples;
    };

    void Anchor(std::int64_t time, std::int64_t skipSamples);
    void Apply(const Change& change);
    void ApplyUpTo(std::uint64_t serial);
    std::int64_t Clock() const;

    std::function<void(std::int64_t)> m_gapCallback;
    Ties m_ties;
    // Ties::ToFrames: changes of packets whose frames have not come out yet, oldest first.
    std::deque<Change> m_pending;
    // Set by an anchor until the first block: that block's frame time, if any, replaces it.
    bool m_anchorFromFrame = false;
    std::int64_t m_resetPosition;
    // The clock: m_anchorTime + m_samples at m_rate; m_rate 0 until the first block.
    std::int64_t m_anchorTime;
    std::int64_t m_samples = 0;
    std::int32_t m_rate = 0;
    // Skip samples of the anchoring packet, applied at the first block's rate.
    std::int64_t m_pendingSkip = 0;
    std::int64_t m_lastPacketTime;
    std::int64_t m_lastPacketEnd;
    // Held to recognise it when it comes again.
    boost::intrusive_ptr<const IDataPacket> m_lastPacket;
    std::uint64_t m_serial = 0;
};

} // namespace Korvel::Proc
