#include "Media/FileDemuxer.h"

#include <Korvel/FF/FormatConversion.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Media/FileRawStream.h>

#include <algorithm>
#include <limits>

namespace Korvel::Media {
namespace {

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
// Positions beyond this are clamped, so that adding the start time cannot overflow.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 60;

MediaType ToMediaType(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return MediaType::Video;
    case AVMEDIA_TYPE_AUDIO:
        return MediaType::Audio;
    case AVMEDIA_TYPE_SUBTITLE:
        return MediaType::Subtitle;
    default:
        return MediaType::Unknown;
    }
}

std::int64_t StartTime(const AVFormatContext& context, const AVStream& stream)
{
    if (stream.start_time != AV_NOPTS_VALUE) {
        return av_rescale_q(stream.start_time, stream.time_base, AV_TIME_BASE_Q);
    }
    return context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
}

// The end on the stream's own time line, in microseconds; kNone when unknown.
std::int64_t EndTime(const AVFormatContext& context, const AVStream& stream, std::int64_t startTime)
{
    if (stream.duration != AV_NOPTS_VALUE) {
        if (stream.start_time != AV_NOPTS_VALUE) {
            return av_rescale_q(stream.start_time + stream.duration, stream.time_base, AV_TIME_BASE_Q) - startTime;
        }
        return av_rescale_q(stream.duration, stream.time_base, AV_TIME_BASE_Q);
    }
    if (context.duration != AV_NOPTS_VALUE) {
        const std::int64_t formatStart = context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
        return formatStart + context.duration - startTime;
    }
    return kNone;
}

// The time that orders packets for seeking: presentation, else decoding time.
std::int64_t SeekTime(const Proc::IDataPacket& packet)
{
    return packet.GetTimeStamp() != kNone ? packet.GetTimeStamp() : packet.GetDecodeTimeStamp();
}

} // namespace

boost::intrusive_ptr<FileRawStream> FileRawStream::Open(const std::string& path, AVMediaType type,
                                                        int streamIndexOfThatType)
{
    return new FileRawStream(path, FileDemuxer::Open(path, type, streamIndexOfThatType));
}

FileRawStream::FileRawStream(std::string path, boost::intrusive_ptr<FileDemuxer> demuxer)
    : m_path(std::move(path)),
      m_demuxer(std::move(demuxer)),
      m_mediaType(ToMediaType(m_demuxer->GetStream().codecpar->codec_type)),
      m_format(FF::FormatCodecFromCodecParameters(
          *m_demuxer->GetStream().codecpar, m_demuxer->GetStream().time_base, m_demuxer->GuessFrameRate())),
      m_startTime(StartTime(m_demuxer->GetContext(), m_demuxer->GetStream())),
      m_endTime(EndTime(m_demuxer->GetContext(), m_demuxer->GetStream(), m_startTime)),
      m_position(kNone),
      m_seekPosition(kNone)
{
}

FileRawStream::~FileRawStream() = default;

void FileRawStream::SetEndTimeKnown(bool known)
{
    m_endTimeKnown = known;
}

int FileRawStream::GetStreamIndex() const
{
    return m_demuxer->GetStreamIndex();
}

std::int64_t FileRawStream::ToMicroseconds(std::int64_t timestamp) const
{
    if (timestamp == AV_NOPTS_VALUE) {
        return kNone;
    }
    return av_rescale_q(timestamp, m_demuxer->GetStream().time_base, AV_TIME_BASE_Q) - m_startTime;
}

std::int64_t FileRawStream::FromMicroseconds(std::int64_t time) const
{
    return av_rescale_q(std::clamp(time, -kTimeLimit, kTimeLimit) + m_startTime, AV_TIME_BASE_Q,
                        m_demuxer->GetStream().time_base);
}

boost::intrusive_ptr<Proc::IDataPacket> FileRawStream::MakeDataPacket(AVPacket* packet) const
{
    const std::int64_t timeStamp = ToMicroseconds(packet->pts);
    const std::int64_t decodeTimeStamp = ToMicroseconds(packet->dts);
    const std::int64_t duration =
        packet->duration != 0 ? av_rescale_q(packet->duration, m_demuxer->GetStream().time_base, AV_TIME_BASE_Q)
                              : kNone;
    return DataPacketFF::Create(packet, m_mediaType, timeStamp, decodeTimeStamp, duration);
}

boost::intrusive_ptr<Proc::IDataPacket> FileRawStream::ReadPacket()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped) {
        return nullptr;
    }
    boost::intrusive_ptr<Proc::IDataPacket> packet = std::move(m_pending);
    if (!packet) {
        PacketPtr read = m_demuxer->ReadPacket();
        if (!read) {
            return nullptr;
        }
        packet = MakeDataPacket(read.release());
    }
    m_position = packet->GetTimeStamp();
    return packet;
}

boost::intrusive_ptr<IRefCountable> FileRawStream::GetParentObject()
{
    return m_demuxer;
}

std::int64_t FileRawStream::GetEndTime()
{
    return m_endTimeKnown ? m_endTime : kNone;
}

std::int64_t FileRawStream::GetPosition()
{
    std::lock_guard lock(m_mutex);
    return m_position;
}

void FileRawStream::Seek(std::int64_t position, boost::intrusive_ptr<Proc::IStream> /*initiator*/)
{
    std::lock_guard lock(m_mutex);
    m_stopped = false;
    m_seekPosition = position;
    m_position = kNone;
    m_pending.reset();
    SeekToKeyFrame(position);
}

// Demuxers index by decode time or land on byte positions, so the first key frame after their
// seek may still lie after the target: step back, doubling the step, until it does not.
void FileRawStream::SeekToKeyFrame(std::int64_t position)
{
    if (m_endTime != kNone) {
        position = std::min(position, m_endTime);
    }
    position = std::max(position, -kTimeLimit);
    std::int64_t step = 0;
    for (;;) {
        const std::int64_t target = position - step;
        if (target <= 0) {
            m_demuxer->Rewind();
            return;
        }
        boost::intrusive_ptr<Proc::IDataPacket> key;
        const bool sought = m_demuxer->SeekBackward(FromMicroseconds(target));
        while (PacketPtr read = sought ? m_demuxer->ReadPacket() : nullptr) {
            if ((read->flags & AV_PKT_FLAG_KEY) != 0) {
                key = MakeDataPacket(read.release());
                break;
            }
        }
        if (key && (SeekTime(*key) == kNone || SeekTime(*key) <= position)) {
            m_pending = std::move(key);
            return;
        }
        // Without a key frame (a failed seek, or none after the target) the overshoot is unknown;
        // a tenth of a second to begin with.
        const std::int64_t overshoot = key ? SeekTime(*key) - position : 100000;
        step = std::max(step * 2, overshoot);
    }
}

std::int64_t FileRawStream::GetSeekPosition()
{
    std::lock_guard lock(m_mutex);
    return m_seekPosition;
}

void FileRawStream::ResetStream()
{
    std::lock_guard lock(m_mutex);
    m_stopped = false;
    m_position = kNone;
    m_pending.reset();
    m_demuxer->Rewind();
}

Core::Property FileRawStream::GetStatistic()
{
    Core::Property statistics("FileRawStream");
    statistics.SetChild("FileName", m_path);
    statistics.SetChild("StreamIndex", std::int64_t{GetStreamIndex()});
    return statistics;
}

void FileRawStream::Accept(Proc::IStreamVisitor& visitor)
{
    visitor.VisitStream("FileRawStream", nullptr);
}

} // namespace Korvel::Media
