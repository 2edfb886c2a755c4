#include "Media/DataItem.h"

#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <limits>

namespace Korvel::Media {
namespace {

class DataSubtitle final : public DataItem<Proc::IDataSubtitle> {
public:
    explicit DataSubtitle(const AVSubtitle& subtitle) : m_subtitle(subtitle) {}
    DataSubtitle(const DataSubtitle&) = delete;
    ~DataSubtitle() override { avsubtitle_free(&m_subtitle); }

    const AVSubtitle& GetAVSubtitle() const override { return m_subtitle; }

private:
    AVSubtitle m_subtitle;
};

// pts plus the display delay; a pts near the 64-bit limit saturates instead of overflowing.
std::int64_t StartTime(const AVSubtitle& subtitle)
{
    std::int64_t start = 0;
    if (__builtin_add_overflow(subtitle.pts, std::int64_t{subtitle.start_display_time} * 1000, &start)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return start;
}

} // namespace

boost::intrusive_ptr<Proc::IDataSubtitle> DataSubtitleFF::Create(const AVSubtitle& subtitle)
{
    boost::intrusive_ptr<Proc::IDataSubtitle> result(new DataSubtitle(subtitle));
    // pts is in AV_TIME_BASE units, which are microseconds; display times are milliseconds.
    if (subtitle.pts != AV_NOPTS_VALUE) {
        result->SetTimeStamp(StartTime(subtitle));
    }
    if (subtitle.end_display_time != std::numeric_limits<std::uint32_t>::max() &&
        subtitle.end_display_time >= subtitle.start_display_time) {
        result->SetDuration(std::int64_t{subtitle.end_display_time - subtitle.start_display_time} * 1000);
    }
    return result;
}

} // namespace Korvel::Media
