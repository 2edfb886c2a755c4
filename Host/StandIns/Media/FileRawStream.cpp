#include "Media/FileDemuxer.h"

#include <Korvel/Conf/ColorUtilities.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/Media/HEVCPacketFlags.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Media/FileRawStream.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/codec_desc.h>
}

#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace Korvel::Media {
namespace {

constexpr const char* kSourceFile = "Media/FileRawStream";

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
// The ends of a time line on which INT64_MIN (AV_NOPTS_VALUE) means "none".
constexpr std::int64_t kEarliest = kNone + 1;
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
// Positions beyond this are clamped before seeking.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 60;

__extension__ using Int128 = __int128;

// A time that may not fit, saturated to a real time.
std::int64_t Saturated(Int128 time)
{
    if (time < kEarliest) {
        return kEarliest;
    }
    return time > kLatest ? kLatest : static_cast<std::int64_t>(time);
}

// value * scale / divisor rounded to nearest, halves away from zero (as av_rescale_q), exact for
// any 64-bit time and 32-bit time base.
Int128 Rescaled(Int128 value, std::int64_t scale, std::int64_t divisor)
{
    if (scale <= 0 || divisor <= 0) {
        return 0;
    }
    const Int128 scaled = value * scale;
    const Int128 half = divisor / 2;
    return scaled >= 0 ? (scaled + half) / divisor : -((-scaled + half) / divisor);
}

Int128 Microseconds(Int128 ticks, AVRational timeBase)
{
    return Rescaled(ticks, std::int64_t{timeBase.num} * 1000000, timeBase.den);
}

Int128 Ticks(Int128 microseconds, AVRational timeBase)
{
    return Rescaled(microseconds, timeBase.den, std::int64_t{timeBase.num} * 1000000);
}

// timestamp - start, saturated; none stays none and a real time never becomes none.
std::int64_t Rebased(std::int64_t timestamp, std::int64_t start)
{
    if (timestamp == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    std::int64_t rebased = 0;
    if (__builtin_sub_overflow(timestamp, start, &rebased)) {
        return start < 0 ? kLatest : kEarliest;
    }
    return std::max(rebased, kEarliest);
}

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

std::int64_t FormatStartTime(const AVFormatContext& context)
{
    return context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
}

// The file's start in the stream's time base: FFmpeg's start_time of the file (0 when unknown),
// the one time line of all its streams. The stream that defines it keeps its own start exactly.
std::int64_t OriginTicks(const AVFormatContext& context, const AVStream& stream)
{
    const std::int64_t start = FormatStartTime(context);
    if (stream.start_time != AV_NOPTS_VALUE && Microseconds(stream.start_time, stream.time_base) == start) {
        return stream.start_time;
    }
    return Saturated(Ticks(start, stream.time_base));
}

// The end on the file's time line, in microseconds; kNone when unknown.
std::int64_t EndTime(const AVFormatContext& context, const AVStream& stream, std::int64_t originTicks)
{
    const Int128 origin = Microseconds(originTicks, stream.time_base);
    if (stream.duration != AV_NOPTS_VALUE) {
        const Int128 start = stream.start_time != AV_NOPTS_VALUE ? Int128{stream.start_time} : Int128{originTicks};
        return Saturated(Microseconds(start + stream.duration, stream.time_base) - origin);
    }
    if (context.duration != AV_NOPTS_VALUE) {
        return Saturated(Int128{FormatStartTime(context)} + context.duration - origin);
    }
    return kNone;
}

// The time that orders packets for seeking: presentation, else decoding time.
std::int64_t SeekTime(const Proc::IDataPacket& packet)
{
    return packet.GetTimeStamp() != kNone ? packet.GetTimeStamp() : packet.GetDecodeTimeStamp();
}

// Every PGS segment is a key packet, but only a presentation composition segment (type 0x16)
// that starts an epoch or is an acquisition point brings all a display needs: a normal one may
// reuse objects of an earlier set. Segment: type, 16-bit length, width, height, frame rate,
// composition number, then the composition state byte.
bool IsSeekPoint(const AVPacket& packet, AVCodecID codec)
{
    if ((packet.flags & AV_PKT_FLAG_KEY) == 0) {
        return false;
    }
    if (codec != AV_CODEC_ID_HDMV_PGS_SUBTITLE) {
        return true;
    }
    constexpr int kCompositionState = 10;
    constexpr std::uint8_t kEpochStartOrAcquisitionPoint = 0xC0;
    return packet.data != nullptr && packet.size > kCompositionState && packet.data[0] == 0x16 &&
           (packet.data[kCompositionState] & kEpochStartOrAcquisitionPoint) != 0;
}

// Untagged video gets the colour space players assume for its size, so that decoders can describe
// their output.
boost::intrusive_ptr<const Conf::IFormatCodec> WithValidColorSpace(boost::intrusive_ptr<Conf::IFormatCodec> format)
{
    if (auto* video = dynamic_cast<Conf::IFormatCodecVideo*>(format.get())) {
        video->SetColorSpace(Conf::ValidateColorSpace(video->GetColorSpace(), video->GetWidth(), video->GetHeight()));
    }
    return format;
}

// The display size a DVB subtitle stream defines in the display definition segment of one of
// its first packets (segments: sync byte 0x0F, type, page id, 16-bit length, body).
std::optional<std::pair<std::uint32_t, std::uint32_t>> DVBDisplayDefinition(const AVPacket& packet)
{
    constexpr std::uint8_t kDisplayDefinition = 0x14;
    const std::uint8_t* position = packet.data;
    const std::uint8_t* const end = packet.data + (packet.data != nullptr ? packet.size : 0);
    if (end - position >= 2 && position[0] == 0x20 && position[1] == 0x00) {
        position += 2;
    }
    while (end - position >= 6 && position[0] == 0x0F) {
        const std::ptrdiff_t length = (std::ptrdiff_t{position[4]} << 8) | position[5];
        if (end - position - 6 < length) {
            break;
        }
        // Body: version and window flag, then width - 1 and height - 1.
        if (position[1] == kDisplayDefinition && length >= 5) {
            const std::uint8_t* body = position + 6;
            const std::uint32_t width = ((std::uint32_t{body[1]} << 8) | body[2]) + 1;
            const std::uint32_t height = ((std::uint32_t{body[3]} << 8) | body[4]) + 1;
            return std::pair{width, height};
        }
        position += 6 + length;
    }
    return std::nullopt;
}

// FFmpeg's stream information gives DVB subtitles no display size; streams that define one do so
// in their first display sets. Read on a demuxer of its own, so the stream's stays untouched.
void SetDVBDisplaySize(const std::string& path, const FileDemuxer& demuxer, Conf::IFormatCodecSubtitle& subtitle)
{
    constexpr int kPacketsSearched = 16;
    const AVFormatContext& context = demuxer.GetContext();
    int indexOfType = 0;
    for (int index = 0; index < demuxer.GetStreamIndex(); ++index) {
        indexOfType += context.streams[index]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE ? 1 : 0;
    }
    const auto probe = FileDemuxer::Open(path, AVMEDIA_TYPE_SUBTITLE, indexOfType);
    for (int read = 0; read < kPacketsSearched; ++read) {
        const PacketPtr packet = probe->ReadPacket();
        if (!packet) {
            return;
        }
        if (const auto size = DVBDisplayDefinition(*packet)) {
            subtitle.SetDVBSize(size->first, size->second);
            return;
        }
    }
}

// The caller's name for the character set of a text subtitle stream, checked as the decoder will
// use it: converted from into UTF-8 by iconv.
void SetTextCharset(const std::string& path, const std::string& charset, Conf::IFormatCodecSubtitle& subtitle)
{
    const iconv_t conversion = iconv_open("UTF-8", charset.c_str());
    if (conversion == reinterpret_cast<iconv_t>(-1)) {
        RaiseException<Exception>(
            KORVEL_SOURCE_LOCATION(kSourceFile),
            fmt::format("Unknown character set '{}' for the subtitles of '{}': iconv cannot convert from it", charset,
                        path));
    }
    iconv_close(conversion);
    subtitle.SetCharsetEncoding(charset);
}

// What the container tells about a subtitle stream beyond its codec parameters: Matroska text
// subtitles are UTF-8 by definition, and DVB streams may define their display size. A character
// set the caller names for a text stream takes the place of the container's.
boost::intrusive_ptr<Conf::IFormatCodec> DescribeStream(const std::string& path, const FileDemuxer& demuxer,
                                                        AVRational frameRate, const std::string& textCharset)
{
    const AVStream& stream = demuxer.GetStream();
    auto format = FF::FormatCodecFromCodecParameters(*stream.codecpar, stream.time_base, frameRate);
    auto* subtitle = dynamic_cast<Conf::IFormatCodecSubtitle*>(format.get());
    if (subtitle == nullptr) {
        return format;
    }
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream.codecpar->codec_id);
    const AVInputFormat* container = demuxer.GetContext().iformat;
    const bool text = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0;
    if (text && !textCharset.empty()) {
        SetTextCharset(path, textCharset, *subtitle);
    } else if (text && container != nullptr &&
               std::string_view(container->name).find("matroska") != std::string_view::npos) {
        subtitle->SetCharsetEncoding(Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING);
    }
    if (stream.codecpar->codec_id == AV_CODEC_ID_DVB_SUBTITLE && !subtitle->ExistsDVBWidth()) {
        SetDVBDisplaySize(path, demuxer, *subtitle);
    }
    return format;
}

} // namespace

boost::intrusive_ptr<FileRawStream> FileRawStream::Open(const std::string& path, AVMediaType type,
                                                        int streamIndexOfThatType, const std::string& textCharset)
{
    return new FileRawStream(path, FileDemuxer::Open(path, type, streamIndexOfThatType), textCharset);
}

FileRawStream::FileRawStream(std::string path, boost::intrusive_ptr<FileDemuxer> demuxer,
                             const std::string& textCharset)
    : m_path(std::move(path)),
      m_demuxer(std::move(demuxer)),
      m_mediaType(ToMediaType(m_demuxer->GetStream().codecpar->codec_type)),
      m_format(WithValidColorSpace(DescribeStream(m_path, *m_demuxer, m_demuxer->GuessFrameRate(), textCharset))),
      m_originTimestamp(OriginTicks(m_demuxer->GetContext(), m_demuxer->GetStream())),
      m_endTime(EndTime(m_demuxer->GetContext(), m_demuxer->GetStream(), m_originTimestamp)),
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
    const AVRational timeBase = m_demuxer->GetStream().time_base;
    return Saturated(Microseconds(timestamp, timeBase) - Microseconds(m_originTimestamp, timeBase));
}

std::int64_t FileRawStream::FromMicroseconds(std::int64_t time) const
{
    const AVRational timeBase = m_demuxer->GetStream().time_base;
    const Int128 origin = Microseconds(m_originTimestamp, timeBase);
    return Saturated(Ticks(origin + std::clamp(time, -kTimeLimit, kTimeLimit), timeBase));
}

void FileRawStream::RebaseToOrigin(AVPacket& packet) const
{
    packet.pts = Rebased(packet.pts, m_originTimestamp);
    packet.dts = Rebased(packet.dts, m_originTimestamp);
}

boost::intrusive_ptr<Proc::IDataPacket> FileRawStream::MakeDataPacket(AVPacket* packet) const
{
    const std::int64_t timeStamp = ToMicroseconds(packet->pts);
    const std::int64_t decodeTimeStamp = ToMicroseconds(packet->dts);
    const std::int64_t duration =
        packet->duration != 0 ? Saturated(Microseconds(packet->duration, m_demuxer->GetStream().time_base)) : kNone;
    // Decoders that read the AVPacket's own times then stamp on the data object's time line.
    RebaseToOrigin(*packet);
    const std::uint32_t flags = HEVCPacketFlags(*packet, *m_demuxer->GetStream().codecpar);
    return DataPacketFF::Create(packet, m_mediaType, timeStamp, decodeTimeStamp, duration, flags);
}

boost::intrusive_ptr<Proc::IDataPacket> FileRawStream::ReadPacket()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped) {
        return nullptr;
    }
    boost::intrusive_ptr<Proc::IDataPacket> packet;
    if (!m_pending.empty()) {
        packet = std::move(m_pending.front());
        m_pending.pop_front();
    } else if (PacketPtr read = m_demuxer->ReadPacket()) {
        packet = MakeDataPacket(read.release());
    } else {
        return nullptr;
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
    m_pending.clear();
    SeekToKeyFrame(position);
}

// Demuxers index by decode time or land on byte positions, so the first key frame after their
// seek may lie after the target (step back, doubling the step, until it does not) or well before
// it (read on to the last key frame at or before the target, keeping what follows it).
void FileRawStream::SeekToKeyFrame(std::int64_t position)
{
    position = std::clamp(position, -kTimeLimit, kTimeLimit);
    const AVCodecID codec = m_demuxer->GetStream().codecpar->codec_id;

    boost::intrusive_ptr<Proc::IDataPacket> landed;
    for (std::int64_t step = 0;;) {
        const std::int64_t target = position - step;
        if (target <= 0) {
            m_demuxer->Rewind();
            if (PacketPtr first = m_demuxer->ReadPacket()) {
                landed = MakeDataPacket(first.release());
            }
            break;
        }
        if (m_demuxer->SeekBackward(FromMicroseconds(target))) {
            while (PacketPtr read = m_demuxer->ReadPacket()) {
                if (IsSeekPoint(*read, codec)) {
                    landed = MakeDataPacket(read.release());
                    break;
                }
            }
        }
        if (landed && (SeekTime(*landed) == kNone || SeekTime(*landed) <= position)) {
            break;
        }
        // Without a key frame (a failed seek, or none after the target) the overshoot is unknown;
        // a tenth of a second to begin with.
        step = std::max(step * 2, landed ? SeekTime(*landed) - position : 100000);
        landed.reset();
    }
    if (!landed) {
        return;
    }

    m_pending.push_back(std::move(landed));
    while (PacketPtr read = m_demuxer->ReadPacket()) {
        auto packet = MakeDataPacket(read.release());
        const std::int64_t time = SeekTime(*packet);
        if (IsSeekPoint(*packet->GetAVPacket(), codec) && time != kNone && time <= position) {
            m_pending.clear();
            m_pending.push_back(std::move(packet));
            continue;
        }
        // Decode times grow, and a key frame is shown no earlier than it is decoded: once a
        // packet decodes after the target, no later key frame can start at or before it.
        const std::int64_t order = packet->GetDecodeTimeStamp() != kNone ? packet->GetDecodeTimeStamp() : time;
        m_pending.push_back(std::move(packet));
        if (order != kNone && order > position) {
            break;
        }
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
    m_pending.clear();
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
