/*
 * Keeps the two times of a media data object and implements their accessors, so that a class
 * derived from it adds only its own content and inherits the handling of unset times.
 */
#pragma once

#include <Korvel/Core/RefCountedObject.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace Korvel::Media {

// Time stamp and duration shared by the data objects.
template <class Interface>
class DataItem : public RefCountedObject<Interface> {
public:
    std::int64_t GetTimeStamp() const override { return m_timeStamp; }
    void SetTimeStamp(std::int64_t timeStamp) override { m_timeStamp = timeStamp; }
    std::int64_t GetDuration() const override { return m_duration; }
    void SetDuration(std::int64_t duration) override { m_duration = duration; }

protected:
    DataItem() = default;
    DataItem(const DataItem&) = default;

private:
    // The lowest 64-bit value, equal to AV_NOPTS_VALUE, means not set; 0 is a real time.
    std::int64_t m_timeStamp = std::numeric_limits<std::int64_t>::min();
    std::int64_t m_duration = std::numeric_limits<std::int64_t>::min();
};

} // namespace Korvel::Media
