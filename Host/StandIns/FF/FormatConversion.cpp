/*
 * Converts stream descriptions between FFmpeg's AVCodecParameters and Korvel's format objects, in
 * both directions. Reading switches on the codec type, lets a Make function build the matching
 * object, then adds the fields common to the three kinds. Writing finds the kind by dynamic_cast,
 * lets a Fill function set its fields, and replaces the extradata last. Extradata is copied each
 * way, so neither side depends on the other's lifetime.
 */
#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/AudioFormats.h>
#include <Korvel/FF/CodecTables.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/FF/PixelFormats.h>
#include <Korvel/Media/DataFactories.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/codec_desc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Korvel::FF {
namespace {

constexpr const char* kSourceFile = "FF/FormatConversion";

// FFmpeg writes an unknown ratio as 0/1, which fails the numerator test. Refusing a zero
// denominator also matters because boost::rational throws on one.
bool IsValid(const AVRational& value)
{
    return value.num > 0 && value.den > 0;
}

// Codecs FFmpeg files under an image MIME type that also carry motion video or animations.
bool IsMotionCodec(AVCodecID id)
{
    return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_GIF || id == AV_CODEC_ID_APNG;
}

bool IsStillImageCodec(const AVCodecDescriptor* descriptor)
{
    if (descriptor == nullptr || descriptor->mime_types == nullptr || IsMotionCodec(descriptor->id)) {
        return false;
    }
    // The MIME type list ends with a null pointer; a single image type in it is enough.
    for (const char* const* type = descriptor->mime_types; *type != nullptr; ++type) {
        if (std::string_view(*type).starts_with("image/")) {
            return true;
        }
    }
    return false;
}

// Components may differ in depth: RGB565 has 5, 6 and 5 bits, so depth goes 0, 5, 6, 6 and the
// result is 6.
int MaximalComponentDepth(const AVPixFmtDescriptor& descriptor)
{
    int depth = 0;
    for (int i = 0; i < descriptor.nb_components; ++i) {
        depth = std::max(depth, descriptor.comp[i].depth);
    }
    return depth;
}

boost::intrusive_ptr<Conf::IFormatCodec> MakeVideo(const AVCodecParameters& parameters, const AVRational& frameRate)
{
    auto video = Conf::CreateFormatCodecVideo();
    Conf::FrameInfo info;
    info.width = parameters.width;
    info.height = parameters.height;
    // When the ratio is unknown, pixelAspect keeps the default that FrameInfo gives it.
    if (IsValid(parameters.sample_aspect_ratio)) {
        info.pixelAspect.assign(parameters.sample_aspect_ratio.num, parameters.sample_aspect_ratio.den);
    }
    video->SetFrameInfo(info);
    if (IsValid(frameRate)) {
        video->SetFrameRate({frameRate.num, frameRate.den});
    }
    const auto pixelFormat = static_cast<AVPixelFormat>(parameters.format);
    video->SetPixelFormat(PixelFormatKorvelFromFFMPEGSafe(pixelFormat));
    // Depth and alpha come from FFmpeg's descriptor, not from the mapped Korvel format, so they
    // are set even for a format that has no Korvel counterpart. Without a descriptor both stay at
    // their defaults.
    if (const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat)) {
        video->SetColorDepth(MaximalComponentDepth(*descriptor));
        video->SetAlphaFlag((descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0);
    }
    video->SetColorSpace({parameters.color_primaries, parameters.color_trc, parameters.color_space});
    // The four interlaced field orders collapse into one flag, and an unknown order counts as not
    // interlaced.
    video->SetInterlaceFlag(parameters.field_order != AV_FIELD_PROGRESSIVE &&
                            parameters.field_order != AV_FIELD_UNKNOWN);
    // An unknown profile is left unset rather than stored, which FillVideo turns back into
    // AV_PROFILE_UNKNOWN through ExistsProfile.
    if (parameters.profile != AV_PROFILE_UNKNOWN) {
        video->SetProfile(parameters.profile);
    }
    video->SetImageFlag(IsStillImageCodec(avcodec_descriptor_get(parameters.codec_id)));
    return video;
}

boost::intrusive_ptr<Conf::IFormatCodec> MakeAudio(const AVCodecParameters& parameters)
{
    auto audio = Conf::CreateFormatCodecAudio();
    // The sample format crosses as a bare number, and FillAudio casts it back the same way, so
    // both enums must keep the same numbering.
    audio->SetSampleInfo(Conf::SampleInfo::Init(static_cast<Conf::SampleFormats>(parameters.format),
                                                parameters.sample_rate,
                                                KorvelFromAVChannelLayout(parameters.ch_layout)));
    audio->SetFrameSize(parameters.frame_size);
    return audio;
}

boost::intrusive_ptr<Conf::IFormatCodec> MakeSubtitle(const AVCodecParameters& parameters,
                                                      const AVRational& streamTimeBase)
{
    auto subtitle = Conf::CreateFormatCodecSubtitle();
    if (IsValid(streamTimeBase)) {
        subtitle->SetStreamTimebase({streamTimeBase.num, streamTimeBase.den});
    }
    // Demanding positive sizes keeps the casts to unsigned from turning a negative value into a
    // huge one.
    if (parameters.codec_id == AV_CODEC_ID_DVB_SUBTITLE && parameters.width > 0 && parameters.height > 0) {
        subtitle->SetDVBSize(static_cast<std::uint32_t>(parameters.width),
                             static_cast<std::uint32_t>(parameters.height));
    }
    return subtitle;
}

// AVRational holds two ints, so numerator and denominator must each fit in an int.
AVRational ToAVRational(const boost::rational<std::int64_t>& value)
{
    return {static_cast<int>(value.numerator()), static_cast<int>(value.denominator())};
}

// Frees the old extradata first, so a null or empty blob leaves a null pointer with size 0. The
// same consistent state remains if the allocation below fails and raises.
void CopyExtradata(const boost::intrusive_ptr<Proc::IBlob>& extradata, AVCodecParameters* parameters)
{
    av_freep(&parameters->extradata);
    parameters->extradata_size = 0;
    if (!extradata || extradata->GetSize() == 0) {
        return;
    }
    const std::size_t size = extradata->GetSize();
    // FFmpeg's parsers may read past the end of extradata and need zeroed padding there. The
    // buffer must come from FFmpeg's allocator because avcodec_parameters_free releases it with
    // the matching call. The padding is not counted in extradata_size.
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (bytes == nullptr) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for extradata",
                             size + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    std::memcpy(bytes, extradata->GetData(), size);
    parameters->extradata = bytes;
    parameters->extradata_size = static_cast<int>(size);
}

void FillVideo(const Conf::IFormatCodecVideo& video, AVCodecParameters* parameters)
{
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->width = static_cast<int>(video.GetWidth());
    parameters->height = static_cast<int>(video.GetHeight());
    // A pixel format without a mapping is written as AV_PIX_FMT_NONE.
    parameters->format = PixelFormatToFFMPEG(video.GetPixelFormat());
    const Conf::FrameInfo info = video.GetFrameInfo();
    parameters->sample_aspect_ratio = {info.pixelAspect.numerator(), info.pixelAspect.denominator()};
    parameters->framerate = ToAVRational(video.GetFrameRate());
    const Conf::ColorSpace colorSpace = video.GetColorSpace();
    parameters->color_primaries = static_cast<AVColorPrimaries>(colorSpace.primaries);
    parameters->color_trc = static_cast<AVColorTransferCharacteristic>(colorSpace.transfer);
    parameters->color_space = static_cast<AVColorSpace>(colorSpace.matrix);
    // The flag does not say which field comes first, so interlaced video is written as top field
    // first, even if it was read with another order.
    parameters->field_order = video.GetInterlaceFlag() ? AV_FIELD_TT : AV_FIELD_PROGRESSIVE;
    parameters->profile = video.ExistsProfile() ? video.GetProfile() : AV_PROFILE_UNKNOWN;
}

void FillAudio(const Conf::IFormatCodecAudio& audio, AVCodecParameters* parameters)
{
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    const Conf::SampleInfo info = audio.GetSampleInfo();
    parameters->sample_rate = info.sampleRate;
    parameters->format = static_cast<int>(info.sampleFormat);
    // A custom layout owns a heap-allocated channel map, so the old one is released before being
    // overwritten. If the mask is 0, the layout stays zeroed, with no channels.
    av_channel_layout_uninit(&parameters->ch_layout);
    if (info.channelLayout != 0) {
        av_channel_layout_from_mask(&parameters->ch_layout, info.channelLayout);
    }
    parameters->frame_size = audio.GetFrameSize();
}

void FillSubtitle(const Conf::IFormatCodecSubtitle& subtitle, AVCodecParameters* parameters)
{
    parameters->codec_type = AVMEDIA_TYPE_SUBTITLE;
    // Width and height are written as a pair or not touched.
    if (subtitle.ExistsDVBWidth() && subtitle.ExistsDVBHeight()) {
        parameters->width = static_cast<int>(subtitle.GetDVBWidth());
        parameters->height = static_cast<int>(subtitle.GetDVBHeight());
    }
}

} // namespace

// Returns null for codec types other than video, audio and subtitle, such as data or attachments.
// The stream time base matters only for subtitles and the frame rate only for video.
boost::intrusive_ptr<Conf::IFormatCodec> FormatCodecFromCodecParameters(const AVCodecParameters& parameters,
                                                                        const AVRational& streamTimeBase,
                                                                        const AVRational& frameRate)
{
    boost::intrusive_ptr<Conf::IFormatCodec> format;
    switch (parameters.codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        format = MakeVideo(parameters, frameRate);
        break;
    case AVMEDIA_TYPE_AUDIO:
        format = MakeAudio(parameters);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        format = MakeSubtitle(parameters, streamTimeBase);
        break;
    default:
        return nullptr;
    }
    format->SetCodecID(CodecIDToTextID(parameters.codec_id));
    format->SetCodecTag(parameters.codec_tag);
    format->SetBitRate(parameters.bit_rate);
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id)) {
        // Some codecs, H.264 among them, have both a lossy and a lossless mode and carry both
        // properties. The flag is set only when lossy coding is ruled out, as for FLAC.
        format->SetLosslessFlag((descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0 &&
                                (descriptor->props & AV_CODEC_PROP_LOSSY) == 0);
    }
    if (parameters.extradata != nullptr && parameters.extradata_size > 0) {
        format->SetExtradata(
            Media::BlobFF::Create(parameters.extradata, static_cast<std::size_t>(parameters.extradata_size)));
    }
    return format;
}

// Does nothing if either argument is null. Fields not written here or in the Fill functions keep
// what the caller had in them.
void FormatCodecToCodecParameters(const boost::intrusive_ptr<const Conf::IFormatCodec>& format,
                                  AVCodecParameters* parameters)
{
    if (!format || parameters == nullptr) {
        return;
    }
    // Text that FFmpeg does not know becomes AV_CODEC_ID_NONE.
    parameters->codec_id = CodecIDFromTextID(format->GetCodecID());
    parameters->codec_tag = static_cast<std::uint32_t>(format->GetCodecTag());
    parameters->bit_rate = format->GetBitRate();
    if (const auto* video = dynamic_cast<const Conf::IFormatCodecVideo*>(format.get())) {
        FillVideo(*video, parameters);
    } else if (const auto* audio = dynamic_cast<const Conf::IFormatCodecAudio*>(format.get())) {
        FillAudio(*audio, parameters);
    } else if (const auto* subtitle = dynamic_cast<const Conf::IFormatCodecSubtitle*>(format.get())) {
        FillSubtitle(*subtitle, parameters);
    } else {
        // A format of none of the three kinds still gets a media type, derived from its codec ID.
        parameters->codec_type = avcodec_get_type(parameters->codec_id);
    }
    CopyExtradata(format->GetExtradata(), parameters);
}

} // namespace Korvel::FF
