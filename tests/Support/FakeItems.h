/*
 * Provides media items that carry a time stamp and a duration but no samples or pictures.
 * TimedItem implements the time accessors for whichever data interface it is given, and the
 * classes built on it add what that interface still requires. Their GetAVFrame gives null, so they
 * suit code that does not touch the frame.
 */
#pragma once

#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/IData.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <limits>

namespace QuodrinTest {

// Marks an unknown time. Zero could not, being an ordinary time stamp. As the lowest possible
// value it needs a check before any comparison or sum: a plain minimum would prefer it to every
// real time.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// A data item that only carries times; enough for the stream templates.
template <class Interface>
class TimedItem : public Korvel::RefCountedObject<Interface> {
public:
    TimedItem(std::int64_t timeStamp, std::int64_t duration) : m_timeStamp(timeStamp), m_duration(duration) {}

    std::int64_t GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) override { m_timeStamp = timeStamp; }
    std::int64_t GetDuration() const override { return m_duration; }
    void SetDuration(std::int64_t duration) override { m_duration = duration; }

private:
    std::int64_t m_timeStamp;
    std::int64_t m_duration;
};

class FakeAudioBlock final : public TimedItem<Korvel::Proc::IDataAudio> {
public:
    using TimedItem::TimedItem;
    Korvel::Conf::SampleInfo GetSampleInfo() const override { return {}; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    // Counted and not carried out, since there is no frame to fill; tests can read the count
    // afterwards.
    void FillSilence() override { ++silenceFills; }
    int silenceFills = 0;
};

// A block with times and a sample description (48 kHz stereo floats), as the gap filler needs.
class StereoFloatBlock final : public TimedItem<Korvel::Proc::IDataAudio> {
public:
    using TimedItem::TimedItem;
    Korvel::Conf::SampleInfo GetSampleInfo() const override
    {
        return Korvel::Conf::SampleInfo::Init(Korvel::Conf::SampleFormats::FLT, 48000, AV_CH_LAYOUT_STEREO);
    }
    AVFrame* GetAVFrame() const override { return nullptr; }
    void FillSilence() override {}
};

class FakeVideoFrame final : public TimedItem<Korvel::Proc::IDataVideo> {
public:
    using TimedItem::TimedItem;
    std::uint32_t GetInterlaceMode() const override { return 0; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    // The copy takes the current times, including changes made through the setters; the argument
    // has no effect.
    boost::intrusive_ptr<Korvel::Proc::IDataVideo> CloneData(bool) const override
    {
        return new FakeVideoFrame(GetTimeStamp(), GetDuration());
    }
};

} // namespace QuodrinTest
