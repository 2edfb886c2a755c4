#pragma once

#include "Media/FFmpegOwners.h"

#include <Korvel/Core/RefCountedObject.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

namespace Korvel::Media {

// An opened media file reduced to one of its streams. Not thread-safe: its stream serialises
// the calls.
class FileDemuxer final : public RefCountedObject<IRefCountable> {
public:
    // Raises Korvel::Exception when the file cannot be opened or has no such stream.
    static boost::intrusive_ptr<FileDemuxer> Open(const std::string& path, AVMediaType type, int indexOfType);

    const AVFormatContext& GetContext() const { return *m_context; }
    const AVStream& GetStream() const { return *m_context->streams[m_streamIndex]; }
    int GetStreamIndex() const { return m_streamIndex; }
    AVRational GuessFrameRate()
    {
        return av_guess_frame_rate(m_context.get(), m_context->streams[m_streamIndex], nullptr);
    }

    // The next packet of the stream; null at the end of the file or on a read error.
    PacketPtr ReadPacket();
    // Moves the read position to a key frame at or before timestamp (stream time base), as far
    // as the demuxer can tell; false when it cannot seek there.
    bool SeekBackward(std::int64_t timestamp);
    // Moves the read position to the first packet of the stream.
    void Rewind();

private:
    struct ContextDeleter {
        void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
    };

    FileDemuxer(std::unique_ptr<AVFormatContext, ContextDeleter> context, int streamIndex, std::string path);

    std::unique_ptr<AVFormatContext, ContextDeleter> m_context;
    int m_streamIndex;
    std::string m_path;
};

} // namespace Korvel::Media
