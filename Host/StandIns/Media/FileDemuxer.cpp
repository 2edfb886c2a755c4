/*
 * Opens a media file with FFmpeg, picks one stream by type and position, and hands out that
 * stream's packets in file order. Open does all the checks that can fail before it builds the
 * object, so an existing demuxer has a valid stream index. Reading and seeking share the one read
 * position inside the format context: a seek decides which packet ReadPacket returns next.
 */
#include "Media/FileDemuxer.h"

#include <Korvel/Exceptions/Raise.h>

#include <fmt/format.h>
#include <glog/logging.h>

extern "C" {
#include <libavutil/error.h>
}

#include <array>

namespace Korvel::Media {
namespace {

constexpr const char* kSourceFile = "Media/FileDemuxer";

std::string ErrorText(int error)
{
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(error, text.data(), text.size());
    return text.data();
}

const char* MediaTypeText(AVMediaType type)
{
    // FFmpeg returns null for types it has no name for, and the result goes into a formatted
    // message.
    const char* text = av_get_media_type_string(type);
    return text != nullptr ? text : "unknown";
}

} // namespace

boost::intrusive_ptr<FileDemuxer> FileDemuxer::Open(const std::string& path, AVMediaType type, int indexOfType)
{
    AVFormatContext* opened = nullptr;
    if (const int error = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); error < 0) {
        RaiseException<Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                  fmt::format("Can't open media file '{}': {}", path, ErrorText(error)));
    }
    // Owned only from here on: when avformat_open_input fails, it leaves nothing to close. Each
    // later exception closes the file through this pointer.
    std::unique_ptr<AVFormatContext, ContextDeleter> context(opened);
    if (const int error = avformat_find_stream_info(context.get(), nullptr); error < 0) {
        RaiseException<Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                  fmt::format("Can't read stream information of '{}': {}", path, ErrorText(error)));
    }
    int streamIndex = -1;
    // ofType counts only streams of the wanted type, as the increment runs after the type has
    // matched. With video, audio, audio and indexOfType 1 for audio, index 1 raises the count to 1
    // and index 2 is chosen. A negative indexOfType matches nothing and raises below.
    for (int index = 0, ofType = 0; index < static_cast<int>(context->nb_streams); ++index) {
        if (context->streams[index]->codecpar->codec_type == type && ofType++ == indexOfType) {
            streamIndex = index;
            break;
        }
    }
    if (streamIndex < 0) {
        RaiseException<Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                  fmt::format("No {} stream #{} in '{}'", MediaTypeText(type), indexOfType, path));
    }
    // Lets the demuxer drop the packets of the other streams early instead of returning them to be
    // skipped.
    for (int index = 0; index < static_cast<int>(context->nb_streams); ++index) {
        if (index != streamIndex) {
            context->streams[index]->discard = AVDISCARD_ALL;
        }
    }
    return new FileDemuxer(std::move(context), streamIndex, path);
}

FileDemuxer::FileDemuxer(std::unique_ptr<AVFormatContext, ContextDeleter> context, int streamIndex, std::string path)
    : m_context(std::move(context)), m_streamIndex(streamIndex), m_path(std::move(path))
{
}

PacketPtr FileDemuxer::ReadPacket()
{
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for AVPacket struct",
                             sizeof(AVPacket));
    }
    // One packet struct serves the whole loop. End of file and read errors both return null, so
    // callers can't tell them apart; only the error is logged.
    for (;;) {
        const int error = av_read_frame(m_context.get(), packet.get());
        if (error == AVERROR_EOF) {
            return nullptr;
        }
        if (error < 0) {
            LOG(WARNING) << "Reading '" << m_path << "' stopped: " << ErrorText(error);
            return nullptr;
        }
        // Packets that stream-info probing buffered before the discard setting still arrive.
        if (packet->stream_index == m_streamIndex) {
            // Tells users of the packet alone which unit its pts, dts and duration are in.
            packet->time_base = GetStream().time_base;
            return packet;
        }
        // Releases the skipped packet's data before the struct is filled again; otherwise its
        // buffer would leak.
        av_packet_unref(packet.get());
    }
}

bool FileDemuxer::SeekBackward(std::int64_t timestamp)
{
    return av_seek_frame(m_context.get(), m_streamIndex, timestamp, AVSEEK_FLAG_BACKWARD) >= 0;
}

void FileDemuxer::Rewind()
{
    const AVStream& stream = GetStream();
    // An unknown start counts as 0. With a time base of 1/90000 the minute below is 5400000 ticks,
    // so a start of 126000 makes the first target -5274000.
    const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    // Below the start, so that leading packets before the start time (priming, negative dts)
    // come again. Raw-stream and image demuxers refuse such targets; the start itself then works.
    const std::int64_t minute = av_rescale_q(60 * AV_TIME_BASE, AV_TIME_BASE_Q, stream.time_base);
    // PGS demuxers index each segment by its own time, and the later segments of a display set may
    // carry earlier times than its composition: a seek by time lands inside the first set.
    if (stream.codecpar->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE &&
        av_seek_frame(m_context.get(), m_streamIndex, 0, AVSEEK_FLAG_BYTE) >= 0) {
        return;
    }
    // Tried in this order, stopping at the first success: a minute before the start, the start
    // itself, then byte 0 for demuxers that can't seek by time. Only when all three fail does the
    // call raise.
    if (SeekBackward(start - minute) || SeekBackward(start) ||
        av_seek_frame(m_context.get(), m_streamIndex, 0, AVSEEK_FLAG_BYTE) >= 0) {
        return;
    }
    RaiseException<Exception>(KORVEL_SOURCE_LOCATION(kSourceFile),
                              fmt::format("Can't seek to the start of '{}'", m_path));
}

} // namespace Korvel::Media
