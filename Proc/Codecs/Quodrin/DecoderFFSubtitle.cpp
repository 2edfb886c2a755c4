#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Proc/Codecs/Quodrin/SubtitleBitmapCorrections.h>
#include <Proc/Common/TimeArithmetic.h>

#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/FindDecoder.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cmath>

namespace Korvel::Proc::Codec {
namespace {

constexpr std::int64_t kPGSDisplayMs = 3000;
constexpr std::int64_t kMaxDVBDisplayMs = 3000;

// Owns a decoded subtitle until the host item takes over what it points to.
class DecodedSubtitle {
public:
    DecodedSubtitle() = default;
    DecodedSubtitle(const DecodedSubtitle&) = delete;
    DecodedSubtitle& operator=(const DecodedSubtitle&) = delete;
    ~DecodedSubtitle()
    {
        if (m_owned) {
            avsubtitle_free(&m_subtitle);
        }
    }

    AVSubtitle* Get() noexcept { return &m_subtitle; }
    void Release() noexcept { m_owned = false; }

private:
    AVSubtitle m_subtitle{};
    bool m_owned = true;
};

bool FitsInt(std::int64_t value)
{
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// The stream's time base as FFmpeg's packet time base; left unset (0/1) when it does not fit,
// and FFmpeg then stamps no pts.
void SetPacketTimebase(AVCodecContext& context, const boost::rational<std::int64_t>& timeBase)
{
    if (FitsInt(timeBase.numerator()) && FitsInt(timeBase.denominator())) {
        context.pkt_timebase = {static_cast<int>(timeBase.numerator()), static_cast<int>(timeBase.denominator())};
    }
}

// end = start + min(end - start, limit), the difference taken as signed 32 bits.
void CapDisplayTime(AVSubtitle& subtitle, std::int64_t limitMs)
{
    const auto shown = static_cast<std::int32_t>(subtitle.end_display_time - subtitle.start_display_time);
    if (shown > limitMs) {
        subtitle.end_display_time = subtitle.start_display_time + static_cast<std::uint32_t>(limitMs);
    }
}

} // namespace

DecoderFFMPEGSubtitle::DecoderFFMPEGSubtitle(const boost::intrusive_ptr<const IEffectFactory>& effectFactory)
    : DecoderInternal<IStreamSubtitle>(effectFactory)
{
}

DecoderFFMPEGSubtitle::~DecoderFFMPEGSubtitle()
{
    m_context.Reset();
}

bool DecoderFFMPEGSubtitle::OpenInternal()
{
    if (!m_formatCodec) {
        RaiseException<FilterException>(KORVEL_SOURCE_LOCATION_AS(kDecoderFFSubtitleSource, "OpenInternal"),
                                        "Input codec format is null");
    }
    m_charset = m_formatCodec->GetCharsetEncoding();
    m_codecId = m_formatCodec->GetCodecID();

    SafeCodecParameters parameters;
    FF::FormatCodecToCodecParameters(m_formatCodec, parameters.Get());
    SafeCodecContext context(parameters.Get());
    m_context.Reset(context.Detach());
    AVCodecContext& codecContext = *m_context.Get();

    codecContext.codec = FindDecoder(codecContext.codec_id, ImplNames::FFMPEG);
    av_dict_free(m_options.Address());
    codecContext.workaround_bugs = 1;
    codecContext.lowres = 0;
    codecContext.idct_algo = 0;
    const AVCodec* decoder = FindDecoder(codecContext.codec_id, ImplNames::FFMPEG);
    if (decoder == nullptr) {
        return false;
    }
    if (av_dict_get(m_options.Get(), "threads", nullptr, 0) == nullptr) {
        av_dict_set(m_options.Address(), "threads", "auto", 0);
    }
    const std::string charset = m_formatCodec->GetCharsetEncoding();
    if (!charset.empty() && charset != Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING) {
        av_dict_set(m_options.Address(), Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING.c_str(), charset.c_str(),
                    0);
    }
    // Decoders may read the packet time base while they open.
    SetPacketTimebase(codecContext, m_formatCodec->GetStreamTimebase());
    if (avcodec_open2(&codecContext, decoder, m_options.Address()) < 0) {
        return false;
    }
    m_context.FlushBuffers();
    if (codecContext.codec_id == AV_CODEC_ID_DVB_SUBTITLE && m_formatCodec->ExistsDVBWidth() &&
        m_formatCodec->ExistsDVBHeight()) {
        const std::uint32_t width = m_formatCodec->GetDVBWidth();
        const std::uint32_t height = m_formatCodec->GetDVBHeight();
        // A hostile display size gets no resize, as a stream that gives none.
        if (width <= kMaxDVBDisplaySide && height <= kMaxDVBDisplaySide) {
            m_dvbWidth = width;
            m_dvbHeight = height;
        }
    }
    SetPacketTimebase(codecContext, m_formatCodec->GetStreamTimebase());
    return true;
}

std::int64_t DecoderFFMPEGSubtitle::GetTimestampRoundingStep(const AVRational& timeBase)
{
    // In 64 bits: INT_MIN / -1 does not fit in 32.
    const std::int64_t ticks =
        timeBase.num == 0 ? 1 : static_cast<std::int32_t>(std::int64_t{timeBase.den} / timeBase.num);
    if (ticks < 200) {
        return 1;
    }
    return static_cast<std::int64_t>(std::pow(10.0, std::floor(std::log10(static_cast<double>(ticks / 100)))));
}

std::int64_t DecoderFFMPEGSubtitle::RoundToStep(std::int64_t value, std::int64_t step)
{
    if (step <= 0) {
        return value;
    }
    const std::int64_t shifted = SaturatingAdd(value, step / 2);
    return shifted - shifted % step;
}

bool DecoderFFMPEGSubtitle::AlignAndCut(AVPacket& packet, std::int64_t& decodedFrom)
{
    // Without a time stamp there is nothing to align or cut, and no end to remember.
    if (packet.pts == AV_NOPTS_VALUE) {
        return true;
    }
    const std::int64_t step = GetTimestampRoundingStep(m_context->pkt_timebase);
    const std::int64_t start = RoundToStep(packet.pts, step);
    decodedFrom = start;
    // A duration of 0 is FFmpeg's "unknown": such a packet (a PGS segment, a DVB display set in a
    // transport stream) may belong to the subtitle before it, so it is neither cut nor dropped.
    if (packet.duration == 0) {
        m_lastEndTime = m_lastEndTime == kNoTime ? start : std::max(m_lastEndTime, start);
        return true;
    }
    const std::int64_t length = RoundToStep(packet.duration, step);
    const std::int64_t end = SaturatingAdd(start, length);
    if (m_lastEndTime != kNoTime && start < m_lastEndTime) {
        packet.pts = m_lastEndTime;
        packet.duration = SaturatingSub(end, m_lastEndTime);
        if (packet.duration < 1) {
            return false;
        }
        decodedFrom = m_lastEndTime;
    }
    m_lastEndTime = end;
    return true;
}

DecoderFFMPEGSubtitle::ItemPtr DecoderFFMPEGSubtitle::Decode(const boost::intrusive_ptr<IDataPacket>& packet)
{
    if (!packet) {
        return nullptr;
    }
    AVPacket* avPacket = packet->GetAVPacket();
    if (avPacket == nullptr) {
        return nullptr;
    }
    AVCodecContext& context = *m_context.Get();
    if (context.codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
        if (const auto display = DVBDisplayDefinition(*avPacket)) {
            m_dvbDrawnForOtherDisplay = display->width != kDVBSourceWidth || display->height != kDVBSourceHeight;
        }
    }
    std::int64_t decodedFrom = kNoTime;
    if (!AlignAndCut(*avPacket, decodedFrom)) {
        return nullptr;
    }

    DecodedSubtitle subtitle;
    int got = 0;
    if (avcodec_decode_subtitle2(&context, subtitle.Get(), &got, avPacket) < 0 || got == 0) {
        return nullptr;
    }
    // A subtitle without rectangles only clears the screen: it takes no time, whatever its
    // packet's length, so the next subtitle is not cut because of it.
    if (subtitle.Get()->num_rects == 0 && decodedFrom != kNoTime) {
        m_lastEndTime = decodedFrom;
    }
    if (context.codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE) {
        subtitle.Get()->end_display_time = kPGSDisplayMs;
    }
    FixDVDSubtitlePalette(subtitle.Get(), context.codec_id);
    if (context.codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
        CapDisplayTime(*subtitle.Get(), kMaxDVBDisplayMs);
        ResizeDVBSubtitle(subtitle.Get());
    }
    auto item = Media::DataSubtitleFF::Create(*subtitle.Get());
    subtitle.Release();
    return item;
}

void DecoderFFMPEGSubtitle::ResizeDVBSubtitle(AVSubtitle* subtitle)
{
    // Bitmaps drawn for a display of their own (HD) would be enlarged a second time.
    if (m_dvbDrawnForOtherDisplay) {
        return;
    }
    ScaleDVBSubtitle(subtitle, m_dvbWidth, m_dvbHeight);
}

void DecoderFFMPEGSubtitle::Reset(std::int64_t position)
{
    DecoderInternal<IStreamSubtitle>::Reset(position);
    m_context.FlushBuffers();
    m_lastEndTime = kNoTime;
}

void DecoderFFMPEGSubtitle::Flush()
{
    m_context.FlushBuffers();
}

void DecoderFFMPEGSubtitle::UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecSubtitle>& format)
{
    const AVCodecContext& context = *m_context.Get();
    if (!format || context.subtitle_header == nullptr || context.subtitle_header_size <= 0 || format->GetExtradata()) {
        return;
    }
    format->SetExtradata(
        Media::BlobFF::Create(context.subtitle_header, static_cast<std::size_t>(context.subtitle_header_size)));
}

} // namespace Korvel::Proc::Codec
