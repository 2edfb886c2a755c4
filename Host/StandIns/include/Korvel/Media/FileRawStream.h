#pragma once

#include <Korvel/Api.h>
#include <Korvel/Core/RefCountedObject.h>
#include <Korvel/Proc/Streams.h>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/avutil.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Korvel::Media {

class FileDemuxer;

// The packets of one stream of a media file, demuxed with libavformat; the other streams of the
// file are discarded.
//
// Times of the data objects (time stamp, decode time stamp, duration) and of the stream
// (position, end, seek) are microseconds counted from the file's start time
// (AVFormatContext.start_time, 0 when unknown), the one time line of all streams of the file, as
// FFmpeg's command-line tool counts them; a time before it is negative. INT64_MIN where FFmpeg has
// none (a packet duration of 0 is none). The AVPacket inside each data object is the demuxed
// packet with pts and dts counted from the same start in the stream's time base (also set as its
// time_base; saturated, never turned into AV_NOPTS_VALUE), so that decoders reading either agree:
// the data object's times are its AVPacket's in microseconds, within the rounding to
// microseconds. Duration, flags and side data are the demuxer's.
// Producer flags (IDataPacket::GetFlags): for HEVC in an hvcC stream, 3 for a CRA or BLA picture,
// 7 for an IDR picture and 0x18 for a RASL picture; 0 otherwise. Untagged members of a video
// stream's colour space are filled in from the picture size (Conf::ValidateColorSpace).
class KORVEL_API FileRawStream final : public RefCountedObject<Proc::IStreamRaw> {
public:
    // streamIndexOfThatType counts the streams of that media type only (0 = the first).
    // textCharset names the character set of a text subtitle stream (an iconv name, as FFmpeg's
    // sub_charenc) in place of what the container says; other streams ignore it. Raises
    // Korvel::Exception when the file cannot be opened, has no such stream, or iconv cannot
    // convert from the named character set.
    static boost::intrusive_ptr<FileRawStream> Open(const std::string& path, AVMediaType type,
                                                    int streamIndexOfThatType = 0,
                                                    const std::string& textCharset = {});

    ~FileRawStream() override;

    // When false, GetEndTime reports INT64_MIN as for an input of unknown length.
    void SetEndTimeKnown(bool known);
    // The stream's index among all streams of the file.
    int GetStreamIndex() const;
    const std::string& GetPath() const { return m_path; }

    boost::intrusive_ptr<Proc::IDataPacket> ReadPacket() override;
    MediaType GetMediaType() override { return m_mediaType; }
    // The demuxer, which outlives the stream while a holder keeps it.
    boost::intrusive_ptr<IRefCountable> GetParentObject() override;

    void Reserved() override {}
    Core::Property GetStreamProperty() override { return Core::Property(); }
    std::int64_t GetEndTime() override;
    // Time stamp of the last packet read since opening, seeking or resetting; else INT64_MIN.
    std::int64_t GetPosition() override;
    boost::intrusive_ptr<Proc::IData> ReadData() override { return ReadPacket(); }
    // Continues at the last key frame whose time stamp is at or before position (the first
    // packet when there is none); for PGS, at the last composition segment that starts an epoch
    // or an acquisition point. Clears the stop flag.
    void Seek(std::int64_t position, boost::intrusive_ptr<Proc::IStream> initiator) override;
    // The last position given to Seek; INT64_MIN before the first.
    std::int64_t GetSeekPosition() override;
    bool PrepareAfterSeek() override { return true; }
    boost::intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return m_format; }
    Core::Property GetStatistic() override;
    // ReadPacket returns null until the next Seek or ResetStream.
    void Stop() override { m_stopped = true; }
    bool IsStopped() override { return m_stopped; }
    // Back to the first packet of the stream, as after opening; clears the stop flag.
    void ResetStream() override;
    void Accept(Proc::IStreamVisitor& visitor) override;

private:
    FileRawStream(std::string path, boost::intrusive_ptr<FileDemuxer> demuxer, const std::string& textCharset);

    // A demuxed time (stream time base) on the file's time line, saturated; INT64_MIN for none.
    std::int64_t ToMicroseconds(std::int64_t timestamp) const;
    // A time on the file's time line as the demuxer's timestamp (stream time base).
    std::int64_t FromMicroseconds(std::int64_t time) const;
    void RebaseToOrigin(AVPacket& packet) const;
    boost::intrusive_ptr<Proc::IDataPacket> MakeDataPacket(AVPacket* packet) const;
    void SeekToKeyFrame(std::int64_t position);

    const std::string m_path;
    const boost::intrusive_ptr<FileDemuxer> m_demuxer;
    const MediaType m_mediaType;
    const boost::intrusive_ptr<const Conf::IFormatCodec> m_format;
    // The file's start in the stream's time base, as the stream was opened (libavformat fills in
    // missing starts while reading).
    std::int64_t m_originTimestamp;
    std::int64_t m_endTime;

    std::mutex m_mutex;
    std::deque<boost::intrusive_ptr<Proc::IDataPacket>> m_pending; // read while seeking, handed out next
    std::int64_t m_position;
    std::int64_t m_seekPosition;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_endTimeKnown{true};
};

} // namespace Korvel::Media
