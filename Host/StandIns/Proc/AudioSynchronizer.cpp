/*
 * Stamps decoded audio blocks by counting samples from an anchor time, in microseconds.
 * ProcessPacket watches packet times for a start, a jump back or a hole, and either applies the
 * change at once or queues it under the packet's serial. BeginFrame applies the queued changes up
 * to the packet a frame came from, and GetTimeStamp then stamps each block and advances the count.
 * Reset clears the clock and the queue, after which a packet with a time is needed to set a new
 * anchor.
 */
#include <Korvel/Proc/AudioSynchronizer.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <limits>
#include <optional>

namespace Korvel::Proc {
namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// Times from a file are untrusted: saturate, and never produce the "no time" value.
std::int64_t Add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // An addition overflows only when both operands have the same sign, so the sign of b gives
        // the direction.
        return b > 0 ? kMaxTime : kNoTime + 1;
    }
    return sum == kNoTime ? kNoTime + 1 : sum;
}

std::int64_t Sub(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // Subtracting a negative b can only overflow upwards, so the test is the reverse of the
        // one in Add.
        return b < 0 ? kMaxTime : kNoTime + 1;
    }
    return difference == kNoTime ? kNoTime + 1 : difference;
}

std::int64_t SkipSamples(const AVPacket* packet)
{
    if (packet == nullptr) {
        return 0;
    }
    std::size_t size = 0;
    const std::uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    // The first four bytes hold the number of samples to skip at the start, in little-endian
    // order.
    return data != nullptr && size >= 4 ? static_cast<std::int64_t>(AV_RL32(data)) : 0;
}

} // namespace

AudioSynchronizer::AudioSynchronizer(std::function<void(std::int64_t)> gapCallback, Ties ties)
    : m_gapCallback(std::move(gapCallback)), m_ties(ties), m_resetPosition(kNoTime), m_anchorTime(kNoTime),
      m_lastPacketTime(kNoTime), m_lastPacketEnd(kNoTime)
{
}

AudioSynchronizer::~AudioSynchronizer() = default;

void AudioSynchronizer::Reset(std::int64_t position)
{
    m_resetPosition = position;
    m_anchorTime = kNoTime;
    m_samples = 0;
    m_rate = 0;
    m_pendingSkip = 0;
    m_lastPacketTime = kNoTime;
    m_lastPacketEnd = kNoTime;
    m_lastPacket.reset();
    m_pending.clear();
    m_anchorFromFrame = false;
}

void AudioSynchronizer::Anchor(std::int64_t time, std::int64_t skipSamples)
{
    m_anchorTime = time;
    m_samples = 0;
    // A zero rate marks that no block has been counted since the anchor; the skip waits for the
    // first block because its rate is needed to turn samples into time.
    m_rate = 0;
    m_pendingSkip = skipSamples;
}

std::int64_t AudioSynchronizer::Clock() const
{
    // With an anchor of 1000000 and 24000 samples at 48000 Hz the clock stands at 1500000.
    return Add(m_anchorTime, m_rate > 0 ? av_rescale(m_samples, 1000000, m_rate) : 0);
}

void AudioSynchronizer::Apply(const Change& change)
{
    if (change.anchor) {
        Anchor(change.time, change.skipSamples);
        m_anchorFromFrame = true;
        return;
    }
    if (m_anchorTime == kNoTime) {
        return;
    }
    // For a change that is not an anchor, the time field holds the length of the hole.
    const std::int64_t gap = change.time;
    // The callback's silence is stamped on the clock as it stands before the hole.
    const bool running = m_rate > 0;
    const std::int64_t clockBefore = running ? Clock() : kNoTime;
    if (m_gapCallback) {
        // The callback may stamp its silence through GetTimeStamp, which moves the count and can
        // set the rate. That is why the clock was read before the call and m_rate is tested again
        // after it.
        m_gapCallback(gap);
    }
    if (running) {
        Anchor(Add(clockBefore, gap), 0);
    } else {
        // No block since the anchor: the hole starts at the anchor, behind skip samples that
        // the silence applied, or that are still to be applied.
        Anchor(Add(m_anchorTime, gap), m_rate > 0 ? 0 : m_pendingSkip);
    }
}

void AudioSynchronizer::ApplyUpTo(std::uint64_t serial)
{
    while (!m_pending.empty() && m_pending.front().serial <= serial) {
        const Change change = m_pending.front();
        // Removed before it is applied, so a callback that comes back into this object does not
        // meet the same change again.
        m_pending.pop_front();
        Apply(change);
    }
}

AudioSynchronizer::ProcessResult AudioSynchronizer::ProcessPacket(const boost::intrusive_ptr<const IDataPacket>& packet)
{
    if (!packet) {
        return Decode;
    }
    const std::int64_t time = packet->GetTimeStamp();
    const std::int64_t duration = packet->GetDuration();
    const bool hasDuration = duration != kNoTime && duration >= 0;
    if (time == kNoTime) {
        ++m_serial;
        if (m_lastPacketEnd != kNoTime) {
            // A packet without a time moves the expected end on by its duration. Without a
            // duration the end becomes unknown, and no hole is detected at the next timed packet.
            m_lastPacketEnd = hasDuration ? Add(m_lastPacketEnd, duration) : kNoTime;
        }
        return Decode;
    }
    // The same packet object offered again gets no new serial and leaves the state as it is.
    if (packet == m_lastPacket) {
        return Drop;
    }
    ++m_serial;

    ProcessResult result = Decode;
    std::optional<Change> change;
    // The first timed packet, or one that lies further back than the tolerance, starts a new
    // anchor; smaller steps back leave the clock alone.
    if (m_lastPacketTime == kNoTime || Add(time, kGapTolerance) < m_lastPacketTime) {
        change = Change{m_serial, true, time, SkipSamples(packet->GetAVPacket())};
    } else if (m_lastPacketEnd != kNoTime && Sub(time, m_lastPacketEnd) > kGapTolerance) {
        // The hole runs from the end of the last packet: an end of 1000000 and a time of 1500000
        // give 500000, provided that exceeds the tolerance.
        change = Change{m_serial, false, Sub(time, m_lastPacketEnd), 0};
        result = DecodeAfterGap;
    }
    m_lastPacketTime = time;
    m_lastPacketEnd = hasDuration ? Add(time, duration) : kNoTime;
    m_lastPacket = packet;
    if (change) {
        if (m_ties == Ties::ToPackets) {
            Apply(*change);
        } else {
            m_pending.push_back(*change);
            // Bounds the queue when no frames arrive to drain it, by applying the oldest change
            // early.
            if (m_pending.size() > kMaxPendingChanges) {
                ApplyUpTo(m_pending.front().serial);
            }
        }
    }
    return result;
}

void AudioSynchronizer::BeginFrame(std::uint64_t serial, std::int64_t frameTime)
{
    // Serial 0 stands for an unknown packet and applies everything that is pending.
    ApplyUpTo(serial == 0 ? std::numeric_limits<std::uint64_t>::max() : serial);
    if (m_anchorFromFrame && frameTime != kNoTime) {
        // The decoder's time already counts the samples it skipped.
        m_anchorTime = frameTime;
        m_samples = 0;
        m_pendingSkip = 0;
    }
}

std::int64_t AudioSynchronizer::GetTimeStamp(const boost::intrusive_ptr<const IDataAudio>& block)
{
    if (!block || m_anchorTime == kNoTime) {
        return kNoTime;
    }
    const std::int32_t rate = block->GetSampleInfo().sampleRate;
    if (rate <= 0) {
        return Clock();
    }
    // From here on the count carries the clock, and later frame times no longer move the anchor.
    m_anchorFromFrame = false;
    if (m_rate == 0) {
        m_rate = rate;
        // A skip of 1024 samples at 48000 Hz moves the anchor on by 21333.
        m_anchorTime = Add(m_anchorTime, av_rescale(m_pendingSkip, 1000000, rate));
        m_pendingSkip = 0;
    } else if (rate != m_rate) {
        // A new rate: go on from where the clock stands, counting in the new rate.
        Anchor(Add(m_anchorTime, av_rescale(m_samples, 1000000, m_rate)), 0);
        m_rate = rate;
    }
    // Computed from the total count, so rounding does not add up: blocks of 1024 samples at 48000
    // Hz start at 0, 21333 and 42667 after the anchor.
    const std::int64_t timeStamp = Add(m_anchorTime, av_rescale(m_samples, 1000000, m_rate));
    const AVFrame* frame = block->GetAVFrame();
    std::int64_t samples = 0;
    if (frame != nullptr) {
        samples = frame->nb_samples > 0 ? frame->nb_samples : 0;
    } else if (const std::int64_t duration = block->GetDuration(); duration > 0) {
        // Without a frame the count comes from the duration: 20000 at 48000 Hz is 960 samples.
        samples = av_rescale(duration, m_rate, 1000000);
    }
    m_samples = Add(m_samples, samples);
    return timeStamp;
}

} // namespace Korvel::Proc
