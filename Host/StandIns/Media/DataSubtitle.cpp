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

} // namespace

boost::intrusive_ptr<Proc::IDataSubtitle> DataSubtitleFF::Create(const AVSubtitle& subtitle)
{
    boost::intrusive_ptr<Proc::IDataSubtitle> result(new DataSubtitle(subtitle));
    // pts is in AV_TIME_BASE units, which are microseconds; display times are milliseconds.
    if (subtitle.pts != AV_NOPTS_VALUE) {
        result->SetTimeStamp(subtitle.pts + std::int64_t{subtitle.start_display_time} * 1000);
    }
    if (subtitle.end_display_time != std::numeric_limits<std::uint32_t>::max() &&
        subtitle.end_display_time >= subtitle.start_display_time) {
        result->SetDuration(std::int64_t{subtitle.end_display_time - subtitle.start_display_time} * 1000);
    }
    return result;
}

} // namespace Korvel::Media
