/*
 * Turns decoded video, audio and subtitle items into single lines of text, with an optional MD5 of
 * their content. Each line starts with the kind, number, time and duration from Head, and the
 * public functions append the properties of their own kind. When a checksum is wanted, the AVFrame
 * or AVSubtitle goes to the matching hash function, which feeds an Md5 object piece by piece.
 * Pictures are hashed without line padding and audio in interleaved order, so the result does not
 * depend on how the decoder laid out its memory. Missing content is written as a word in the line
 * instead of being raised as an error.
 */
#include "ItemLines.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace QuodrinTools {
namespace {

// An incremental MD5: data may arrive in any number of pieces, and the digest depends on the bytes
// and their order, not on where the pieces were split.
class Md5 {
public:
    Md5() : m_context(av_md5_alloc())
    {
        if (!m_context) {
            throw std::bad_alloc();
        }
        av_md5_init(m_context.get());
    }

    // Null or empty pieces are skipped and add nothing to the digest.
    void Update(const std::uint8_t* data, std::size_t size)
    {
        // av_md5_update takes the length as size_t in FFmpeg 7.
        if (data != nullptr && size > 0) {
            av_md5_update(m_context.get(), data, size);
        }
    }

    // Finishes the hash, so call it once, after the last Update.
    std::string Hex()
    {
        std::array<std::uint8_t, 16> digest{};
        av_md5_final(m_context.get(), digest.data());
        std::string hex;
        for (const std::uint8_t byte : digest) {
            hex += fmt::format("{:02x}", byte);
        }
        return hex;
    }

private:
    struct Deleter {
        void operator()(AVMD5* context) const { av_free(context); }
    };
    std::unique_ptr<AVMD5, Deleter> m_context;
};

// The smallest 64-bit value is the one FFmpeg uses for an unknown timestamp (AV_NOPTS_VALUE). It
// is printed as a word so that it cannot be taken for a real time.
std::string TimeText(std::int64_t time)
{
    return time == std::numeric_limits<std::int64_t>::min() ? "none" : std::to_string(time);
}

// Builds the common start of a line, such as "frame 3 time=120000 duration=40000".
std::string Head(const char* kind, std::int64_t number, const Korvel::Proc::IData& item)
{
    return fmt::format("{} {} time={} duration={}", kind, number, TimeText(item.GetTimeStamp()),
                       TimeText(item.GetDuration()));
}

// The MD5 of the picture packed as av_image_copy_to_buffer packs it with an alignment of 1, which
// is what FFmpeg's framemd5 hashes for raw video. Planar and packed formats are hashed row by row
// in place: a copy of each picture would cost a pass over it on the thread that reads the frames.
std::string PictureMd5(const AVFrame& frame)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // The packed size also validates the shape: it is negative for an unknown format or bad
    // dimensions. For 175 x 143 in yuv420p it is 25025 + 2 * 6336 = 37697 bytes.
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    if (descriptor == nullptr || size <= 0) {
        return "unavailable";
    }
    Md5 md5;
    std::array<int, 4> rowBytes{};
    // Paletted pictures keep a colour table in their second plane rather than rows of pixels, so
    // they take the copying path below.
    if ((descriptor->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) == 0 &&
        av_image_fill_linesizes(rowBytes.data(), format, frame.width) >= 0) {
        const int planes = av_pix_fmt_count_planes(format);
        for (int plane = 0; plane < planes; ++plane) {
            // Planes 1 and 2 are reduced in height by the chroma shift, rounding up: 143 rows
            // become 72. A fourth plane holds alpha and has the full height.
            const int shift = plane == 1 || plane == 2 ? descriptor->log2_chroma_h : 0;
            const int rows = AV_CEIL_RSHIFT(frame.height, shift);
            if (frame.data[plane] == nullptr || rowBytes[plane] <= 0) {
                return "unavailable";
            }
            for (int row = 0; row < rows; ++row) {
                // Steps by the frame's line size but hashes just the packed row, which keeps
                // padding out. The signed offset matters because line sizes are negative for
                // pictures stored bottom-up.
                md5.Update(frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane],
                           static_cast<std::size_t>(rowBytes[plane]));
            }
        }
        return md5.Hex();
    }
    // Fallback for formats that cannot be hashed in place: the picture is packed into one
    // temporary buffer first.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
    const int copied =
        av_image_copy_to_buffer(packed.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
    if (copied < 0) {
        return "unavailable";
    }
    md5.Update(packed.data(), packed.size());
    return md5.Hex();
}

// The MD5 of the block as the packed pcm_<format> encoder of its sample format would give it
// (pcm_f32le for flt and fltp, pcm_s16le for s16 and s16p, ...): samples interleaved channel by
// channel, little-endian, which is what ffmpeg's framemd5 hashes after that encoder. Planar blocks
// are interleaved a piece at a time, so that no block is copied whole.
std::string SamplesMd5(const AVFrame& frame)
{
    static_assert(std::endian::native == std::endian::little, "the packed PCM encoders write little-endian");
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int bytesPerSample = av_get_bytes_per_sample(format);
    const int channels = frame.ch_layout.nb_channels;
    // The channel pointers are read from extended_data because data has room for only eight
    // planes.
    if (bytesPerSample <= 0 || channels <= 0 || frame.nb_samples < 0 || frame.extended_data == nullptr) {
        return "unavailable";
    }
    const auto sampleBytes = static_cast<std::size_t>(bytesPerSample);
    const auto channelCount = static_cast<std::size_t>(channels);
    const auto samples = static_cast<std::size_t>(frame.nb_samples);
    Md5 md5;
    if (av_sample_fmt_is_planar(format) == 0) {
        // Packed samples are already interleaved in the first plane, so one run covers the block.
        md5.Update(frame.extended_data[0], samples * sampleBytes * channelCount);
        return md5.Hex();
    }
    // All channels are checked before hashing starts, since the loop below reads each of them
    // without a test.
    for (std::size_t channel = 0; channel < channelCount; ++channel) {
        if (frame.extended_data[channel] == nullptr) {
            return "unavailable";
        }
    }
    constexpr std::size_t kPieceBytes = 64 * 1024;
    const std::size_t frameBytes = sampleBytes * channelCount;
    // Counts whole sample frames per piece. Six channels of fltp take 24 bytes per frame, giving
    // 65536 / 24 = 2730. The minimum of 1 keeps the loop advancing when a single frame exceeds the
    // piece size.
    const std::size_t piece = std::max<std::size_t>(1, kPieceBytes / frameBytes);
    // Short blocks get a smaller buffer: 1024 frames of stereo s16p need 4096 bytes, not 64 KiB.
    std::vector<std::uint8_t> interleaved(std::min(piece, samples) * frameBytes);
    for (std::size_t first = 0; first < samples; first += piece) {
        // The last piece may be shorter: 5000 frames in pieces of 2730 are hashed as 2730 and
        // 2270.
        const std::size_t count = std::min(piece, samples - first);
        std::uint8_t* out = interleaved.data();
        for (std::size_t sample = first; sample < first + count; ++sample) {
            for (std::size_t channel = 0; channel < channelCount; ++channel) {
                std::memcpy(out, frame.extended_data[channel] + sample * sampleBytes, sampleBytes);
                out += sampleBytes;
            }
        }
        md5.Update(interleaved.data(), count * frameBytes);
    }
    return md5.Hex();
}

// Hashes the characters without the terminating null. A null text adds nothing.
void HashText(Md5& md5, const char* text)
{
    if (text != nullptr) {
        md5.Update(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    }
}

// Hashes the rectangles in order: pixels, palette, plain text, then ASS text. Positions and times
// do not enter the digest, and a subtitle without rectangles gives the MD5 of no bytes.
std::string SubtitleMd5(const AVSubtitle& subtitle)
{
    Md5 md5;
    for (unsigned index = 0; index < subtitle.num_rects; ++index) {
        const AVSubtitleRect& rect = *subtitle.rects[index];
        // Bitmap subtitles store one palette index per pixel, so a row is w bytes long and the
        // line size must be at least that.
        if (rect.data[0] != nullptr && rect.w > 0 && rect.h > 0 && rect.linesize[0] >= rect.w) {
            for (int row = 0; row < rect.h; ++row) {
                md5.Update(rect.data[0] + static_cast<std::ptrdiff_t>(row) * rect.linesize[0],
                           static_cast<std::size_t>(rect.w));
            }
        }
        if (rect.data[1] != nullptr && rect.nb_colors > 0) {
            // Palette entries are 4 bytes each, so 16 colours add 64 bytes.
            md5.Update(rect.data[1], static_cast<std::size_t>(rect.nb_colors) * 4);
        }
        HashText(md5, rect.text);
        HashText(md5, rect.ass);
    }
    return md5.Hex();
}

// The first rectangle names the whole subtitle. The count is tested first because an empty
// subtitle has no rectangle to look at.
const char* RectKind(const AVSubtitle& subtitle)
{
    if (subtitle.num_rects == 0) {
        return "empty";
    }
    switch (subtitle.rects[0]->type) {
    case SUBTITLE_BITMAP:
        return "bitmap";
    case SUBTITLE_TEXT:
        return "text";
    case SUBTITLE_ASS:
        return "ass";
    case SUBTITLE_NONE:
        break;
    }
    return "none";
}

} // namespace

// The interlace field appears only when the mode is not 0, so progressive frames have a shorter
// line. The picture is read for hashing only if a checksum is asked for.
std::string VideoLine(std::int64_t number, const Korvel::Proc::IDataVideo& frame, bool checksum)
{
    std::string line = Head("frame", number, frame);
    const AVFrame* picture = frame.GetAVFrame();
    if (picture == nullptr) {
        return line + " picture=none";
    }
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
    line += fmt::format(" size={}x{} format={}", picture->width, picture->height, format != nullptr ? format : "none");
    if (frame.GetInterlaceMode() != 0) {
        line += fmt::format(" interlace={}", frame.GetInterlaceMode());
    }
    return checksum ? line + " md5=" + PictureMd5(*picture) : line;
}

std::string AudioLine(std::int64_t number, const Korvel::Proc::IDataAudio& block, bool checksum)
{
    std::string line = Head("audio", number, block);
    const AVFrame* samples = block.GetAVFrame();
    if (samples == nullptr) {
        return line + " samples=none";
    }
    // The name is null for an unknown sample format and must be replaced before it reaches the
    // formatter.
    const char* format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(samples->format));
    line += fmt::format(" samples={} rate={} channels={} format={}", samples->nb_samples, samples->sample_rate,
                        samples->ch_layout.nb_channels, format != nullptr ? format : "none");
    return checksum ? line + " md5=" + SamplesMd5(*samples) : line;
}

// The content comes as a reference, so unlike the other two lines this one has no case for a
// missing item.
std::string SubtitleLine(std::int64_t number, const Korvel::Proc::IDataSubtitle& subtitle, bool checksum)
{
    const AVSubtitle& content = subtitle.GetAVSubtitle();
    std::string line =
        Head("subtitle", number, subtitle) + fmt::format(" rects={} kind={}", content.num_rects, RectKind(content));
    return checksum ? line + " md5=" + SubtitleMd5(content) : line;
}

} // namespace QuodrinTools
