/*
 * Runs an FFmpeg video decoder and turns its frames into host frames of the size and pixel format
 * chosen for the output. OpenInternal prepares the per-stream state and builds the codec context;
 * DecodeInternal then sends a packet, lets NegotiateAfterSend react to a pixel-format negotiation,
 * and drains the decoder through HandleFrame into a queue from which a call hands out at most one
 * picture. The hardware steps are empty here, and an implementation that can't get hardware frames
 * is replaced by the software one in mid-stream. m_mutex guards the negotiation state, since
 * FFmpeg may negotiate on a worker thread.
 */
#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>

#include <Proc/Common/ScopedTimeAccumulator.h>
#include <Proc/Common/TimeArithmetic.h>
#include <Proc/Common/Trace.h>

#include <Korvel/Conf/ColorUtilities.h>
#include <Korvel/Core/Utils.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/Arithmetic.h>
#include <Korvel/FF/FindDecoder.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/FF/PixelFormatSelection.h>
#include <Korvel/FF/PixelFormats.h>
#include <Korvel/FF/SafeBuffer.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/ImplNames.h>

#include <boost/exception/diagnostic_information.hpp>

#include <fmt/format.h>
#include <glog/logging.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/Quodrin/DecoderFFVideo";
constexpr int kTraceLevel = 21;
constexpr int kColorSpaceTraceLevel = 20;
// Bounds the receive loop when differing error codes alternate: the sixteenth failure without a
// frame between ends it. The same code twice in a row ends it sooner.
constexpr int kMaxReceiveErrorsInARow = 16;
// The largest moving picture decoded, in pixels: 8K (8192 x 4320, in 16-line macroblock rows). A
// bitstream may claim up to FFmpeg's own limit of about 16384 x 16384, and every frame thread and
// reference picture of such a size takes hundreds of megabytes. A still image is one picture with
// no references, and photographs beyond 8K are common: it keeps FFmpeg's limit.
constexpr std::int64_t kMaxPicturePixels = 8192LL * 4352;

// Names DecodeInternal as the place of the error, whichever of the steps beneath it gives up.
[[noreturn]] void RaiseCantSelectPixelFormat()
{
    RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION_AS(kSourceFile, "DecodeInternal"),
                                     "Can't select pixel format");
}

// A format without a descriptor, such as AV_PIX_FMT_NONE, counts as software.
bool IsHardwareFormat(AVPixelFormat format)
{
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
    return description != nullptr && (description->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// Host microseconds into a sent packet; FFmpeg's "unknown" duration is 0, not INT64_MIN.
std::int64_t PacketDuration(std::int64_t duration)
{
    return duration == kNoTime || duration < 0 ? 0 : duration;
}

} // namespace

DecoderFFMPEGVideo::DecoderFFMPEGVideo(const boost::intrusive_ptr<const IEffectFactory>& effects)
    : DecoderInternalVideo(effects)
{
}

DecoderFFMPEGVideo::~DecoderFFMPEGVideo()
{
    // The qualified name fixes which Reset runs, since derived parts are already gone in a
    // destructor. Queued pictures are dropped before the context is released.
    DecoderFFMPEGVideo::Reset(0);
    m_context.Reset();
}

bool DecoderFFMPEGVideo::Open(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format,
                              const std::vector<std::string>& implementations)
{
    // Read later by DowngradeToFFImplementation, which may fall back to software only if the
    // caller listed it. Set before the base class opens, so it already holds for whatever that
    // leads to.
    m_ffmpegPermitted = std::find(implementations.begin(), implementations.end(), ImplNames::FFMPEG) !=
                        implementations.end();
    return DecoderInternalVideo::Open(format, implementations);
}

// Copies what decoding needs from the format description and puts the per-stream state back to its
// start before the context is built. Without a description it returns false.
bool DecoderFFMPEGVideo::OpenInternal()
{
    if (!m_formatCodec) {
        return false;
    }
    if (m_implName != ImplNames::FFMPEG && m_formatCodec->GetAlphaFlag()) {
        RaiseException<DecoderException>(
            KORVEL_SOURCE_LOCATION(kSourceFile),
            fmt::format("The '{}' decoder does not support alpha channel decoding", m_implName));
    }
    m_frameRate = m_formatCodec->GetFrameRate();
    m_colorSpace = m_formatCodec->GetColorSpace();
    m_frameInfo = m_formatCodec->GetFrameInfo();
    m_swsContext.Reset();
    m_isStillImage = m_formatCodec->GetImageFlag();
    m_firstPacket = true;
    m_timestampModeUndecided = true;
    // As after a reset to 0: the first frame without a time stamp is stamped 0, not one frame later.
    m_lastPts = SaturatingSub(0, GetFrameDuration());
    m_dtsAsPts = false;
    return OpenCodecContext();
}

// Builds the context in a local and installs it only once everything has succeeded, so a false
// return leaves the previous context in place. NegotiateAfterSend calls this with m_mutex held and
// it is locked again below, so the mutex must allow the same thread to lock it twice.
bool DecoderFFMPEGVideo::OpenCodecContext()
{
    SafeCodecParameters parameters;
    FF::FormatCodecToCodecParameters(m_formatCodec, parameters.Get());
    // Implementations other than FFMPEG get an even height: 1081 becomes 1080. The lower bound
    // keeps a negative odd height from going further down: -1 becomes 0.
    if (m_implName != ImplNames::FFMPEG && parameters->height % 2 != 0) {
        parameters->height = std::max(parameters->height - 1, 0);
    }

    SafeDecoderContext context(parameters.Get());
    // The static callback finds its engine through opaque, so both fields are set before the
    // context is opened and may start negotiating.
    context->opaque = this;
    context->get_format = &DecoderFFMPEGVideo::GetFormatCallback;
    {
        std::lock_guard lock(m_mutex);
        // A negotiation of the context being replaced must not be taken for one of the new
        // context.
        m_getFormatCalled = false;
    }

    context->codec = FindDecoder(context->codec_id, m_implName);
    if (context->codec == nullptr) {
        QUODRIN_TRACE(kTraceLevel, kSourceFile) << "Can't find AVCodec for " << avcodec_get_name(parameters->codec_id);
        return false;
    }
    // Runs before avcodec_open2, because a hardware device has to be attached to the context by
    // then.
    CreateHardwareContext(context.Get());

    context->workaround_bugs = FF_BUG_AUTODETECT;
    context->lowres = 0;
    context->idct_algo = FF_IDCT_AUTO;
    // FFmpeg's decoders for these two codecs tell the stream's variant from the tag when they
    // open, so it is set here from the host's description.
    if (context->codec_id == AV_CODEC_ID_UTVIDEO || context->codec_id == AV_CODEC_ID_HAP) {
        context->codec_tag = static_cast<unsigned>(m_formatCodec->GetCodecTag());
    }

    SafeDictionary options;
    // Automatic threading is left to the software decoder. It may delay frames and run the
    // pixel-format callback on worker threads, which is why the format choice can stay pending.
    if (m_implName == ImplNames::FFMPEG) {
        av_dict_set(options.Address(), "threads", "auto", 0);
    }
    if (!m_isStillImage) {
        // The limit works out at 35,651,584 pixels; FFmpeg rejects a larger picture instead of
        // allocating it.
        av_dict_set_int(options.Address(), "max_pixels", kMaxPicturePixels, 0);
    }
    if (avcodec_open2(context.Get(), context->codec, options.Address()) != 0) {
        QUODRIN_TRACE(kTraceLevel, kSourceFile) << "Can't open context for " << avcodec_get_name(parameters->codec_id);
        return false;
    }
    // avcodec_open2 takes the options it knows out of the dictionary, so whatever is left was not
    // recognized. That is traced but doesn't stop the opening.
    if (const int count = av_dict_count(options.Get()); count != 0) {
        QUODRIN_TRACE(kTraceLevel, kSourceFile) << "There are " << count << " unrecognized options";
    }

    context->framerate = AVRational{static_cast<int>(m_frameRate.numerator()),
                                    static_cast<int>(m_frameRate.denominator())};
    // A zero on either side of the rate fails the opening even though the codec itself opened; the
    // local context is then released.
    if (context->framerate.num == 0 || context->framerate.den == 0) {
        QUODRIN_TRACE(kTraceLevel, kSourceFile) << "Frame rate is not set";
        return false;
    }

    m_context = std::move(context);
    // No frame has come from this context yet, so NegotiateAfterSend may again put off the format
    // choice.
    m_frameReceived = false;
    // A decoder that negotiates late (frame threads) or never (PNG) has no format yet: it is
    // chosen again when the first frame comes out.
    m_outputFormatPending = !SelectOutputFormat(true);
    return true;
}

// Attaches no device. While hw_device_ctx stays null, SelectHWFormat declines whatever surface
// formats are offered.
void DecoderFFMPEGVideo::CreateHardwareContext(AVCodecContext* /*context*/) {}

// Changes only the implementation's name; the caller must reopen the context for it to take
// effect. Raises when software isn't permitted or is already in use, which also ends the retry
// loop in NegotiateAfterSend.
void DecoderFFMPEGVideo::DowngradeToFFImplementation()
{
    if (m_ffmpegPermitted && m_implName != ImplNames::FFMPEG) {
        LOG(WARNING) << fmt::format(
            "Can't use '{}' implementation of decoder for '{}' codec with '{}x{}' resolution. '{}' implementation "
            "will be used",
            m_implName, m_formatCodec->GetCodecID(), m_context->width, m_context->height, ImplNames::FFMPEG);
        m_implName = ImplNames::FFMPEG;
        return;
    }
    RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                     fmt::format("Can't create '{}' implementation of video decoder", m_implName));
}

// FFmpeg calls this with a list ended by AV_PIX_FMT_NONE, possibly on a worker thread.
// SelectHWFormat chooses first; if it declines or throws, a software format is taken. Exceptions
// are caught here because they must not travel through FFmpeg's C code.
AVPixelFormat DecoderFFMPEGVideo::GetFormatCallback(AVCodecContext* context, const AVPixelFormat* offered)
{
    AVPixelFormat result = AV_PIX_FMT_NONE;
    try {
        std::vector<AVPixelFormat> list;
        for (const AVPixelFormat* format = offered; format != nullptr && *format != AV_PIX_FMT_NONE; ++format) {
            list.push_back(*format);
        }
        if (auto* engine = static_cast<DecoderFFMPEGVideo*>(context->opaque)) {
            result = engine->SelectHWFormat(list);
        }
    } catch (...) {
        LOG(ERROR) << boost::current_exception_diagnostic_information(true);
    }
    if (result != AV_PIX_FMT_NONE) {
        return result;
    }
    // Hardware formats are removed so that FFmpeg's default choice can't settle on a surface the
    // engine has just declined. From a list of one hardware format and YUV420P, it sees only
    // YUV420P.
    std::vector<AVPixelFormat> software;
    for (const AVPixelFormat* format = offered; format != nullptr && *format != AV_PIX_FMT_NONE; ++format) {
        if (!IsHardwareFormat(*format)) {
            software.push_back(*format);
        }
    }
    software.push_back(AV_PIX_FMT_NONE);
    return avcodec_default_get_format(context, software.data());
}

// Picks the device's surface format, or AV_PIX_FMT_NONE to ask for software. The flag is set even
// when hardware is declined: it tells NegotiateAfterSend that a negotiation took place, not how it
// ended.
AVPixelFormat DecoderFFMPEGVideo::SelectHWFormat(const std::vector<AVPixelFormat>& offered)
{
    std::lock_guard lock(m_mutex);
    m_getFormatCalled = true;
    // Looks at the installed context, not the one that is negotiating. During OpenCodecContext the
    // new context isn't installed yet, and a frame thread works on a context of its own.
    AVCodecContext* installed = m_context.Get();
    if (installed == nullptr || installed->hw_device_ctx == nullptr) {
        return AV_PIX_FMT_NONE;
    }
    const FF::SafeBuffer device(installed->hw_device_ctx);
    const std::unique_ptr<FF::HWFramesConstraints> constraints = device.GetFramesConstraints(nullptr);
    // An empty list offers no surface format at all.
    if (constraints && !constraints->validHwFormats.empty()) {
        // Only the device's first valid format is considered, and it must also be among those the
        // decoder offers.
        const AVPixelFormat first = constraints->validHwFormats.front();
        if (std::find(offered.begin(), offered.end(), first) != offered.end()) {
            return first;
        }
    }
    // Giving up the device makes later negotiations on this context stop at the null check above.
    av_buffer_unref(&installed->hw_device_ctx);
    return AV_PIX_FMT_NONE;
}

// Decodes one packet and returns the oldest finished picture, or null if there is none. A null
// packet leaves the sent packet empty, which FFmpeg takes as the end of the stream, so the decoder
// gives out the frames it held back. If a packet yields several frames, the rest wait in the queue
// for later calls.
boost::intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::DecodeInternal(const boost::intrusive_ptr<IDataPacket>& packet)
{
    const ScopedTimeAccumulator allTime(&m_allTime);

    boost::intrusive_ptr<IDataPacket> input = packet;
    if (input) {
        if (m_firstPacket) {
            m_firstPacket = false;
        } else if (m_isStillImage) {
            // A still image is decoded from its first packet; a later one is treated as no input
            // until Reset or a new opening sets m_firstPacket again.
            input.reset();
        }
    }

    SafePacket sent(av_packet_alloc());
    if (!sent) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for AVPacket",
                             sizeof(AVPacket));
    }
    const PacketRefGuard sentReferences(sent.Get());
    if (input) {
        const AVPacket* source = input->GetAVPacket();
        // The decoder gets its own reference, so the times can be rewritten below without changing
        // the caller's packet. If that fails, the packet is skipped but a waiting picture still
        // goes out.
        if (source == nullptr || av_packet_ref(sent.Get(), source) < 0) {
            return PopOutput();
        }
        sent->pts = input->GetTimeStamp();
        sent->dts = input->GetDecodeTimeStamp();
        sent->duration = PacketDuration(input->GetDuration());
        sent->time_base = AVRational{1, 1000000};
        // The first key frame after an opening, Reset or FlushDecoder settles where times come
        // from. If it has a decode time but no presentation time, say none and 40000, it is sent
        // with 40000 as its pts, and the packets after it use their decode times too.
        if (input->IsKeyFrame() && m_timestampModeUndecided) {
            m_dtsAsPts = sent->pts == AV_NOPTS_VALUE && sent->dts != AV_NOPTS_VALUE;
            m_timestampModeUndecided = false;
        }
        if (m_dtsAsPts) {
            sent->pts = sent->dts;
        }
    }

    int result = avcodec_send_packet(m_context.Get(), sent.Get());
    // The packet must still hold its data here, as it may be sent a second time to a replacement
    // context.
    NegotiateAfterSend(sent.Get(), result);

    // The loop below normally empties the decoder before the next send, so a decoder that refuses
    // input for being full is a logic error and isn't retried.
    if (result == AVERROR(EAGAIN)) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile), "Invalid decoder logic.");
    }
    // A packet the decoder rejects costs only itself: pictures already queued still go out. End of
    // stream goes on to the loop, which then finds nothing more to receive.
    if (result < 0 && result != AVERROR_EOF) {
        return PopOutput();
    }

    SafeFrame frame;
    int lastError = 0;
    int errorsInARow = 0;
    for (;;) {
        const int received = avcodec_receive_frame(m_context.Get(), frame.Get());
        if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) {
            break;
        }
        if (received < 0) {
            // Drop what failed and keep receiving, so that no frame stays in the decoder; a
            // decoder that can't go on, or keeps failing without giving a frame, ends the loop.
            if (received == AVERROR(EINVAL) || received == AVERROR(ENOMEM) || received == lastError ||
                ++errorsInARow >= kMaxReceiveErrorsInARow) {
                break;
            }
            lastError = received;
            av_frame_unref(frame.Get());
            continue;
        }
        lastError = 0;
        errorsInARow = 0;
        if (HandleFrame(frame) == FrameOutcome::Queued && m_isStillImage) {
            const AVCodecContext* context = m_context.Get();
            // For PNG, FFmpeg puts the file's pixels per metre into the aspect ratio. One inch is
            // 0.0254 m, so 3780 gives 96.012 and is rounded to 96. The other codecs' values are
            // kept as they are.
            m_dpiX = context->sample_aspect_ratio.num;
            m_dpiY = context->sample_aspect_ratio.den;
            if (context->codec_id == AV_CODEC_ID_PNG) {
                m_dpiX = static_cast<std::int32_t>(m_dpiX * 0.0254 + 0.5);
                m_dpiY = static_cast<std::int32_t>(m_dpiY * 0.0254 + 0.5);
            }
            FlushDecoder();
            break;
        }
        frame = SafeFrame();
    }
    return PopOutput();
}

// Acts when the pixel-format callback has run. An implementation that got no hardware frames, or
// whose send failed, is replaced by software and the same packet is sent again; result then
// carries the outcome of that second send back to DecodeInternal.
void DecoderFFMPEGVideo::NegotiateAfterSend(AVPacket* packet, int& result)
{
    std::unique_lock lock(m_mutex);
    while (m_getFormatCalled) {
        // The context is kept if it is already software, or if it has a hardware frame pool and
        // took the packet.
        if (m_implName == ImplNames::FFMPEG || (m_context->hw_frames_ctx != nullptr && result >= 0)) {
            break;
        }
        // At most two rounds: the first switches to FFMPEG, and if that context can't be opened,
        // the second call to DowngradeToFFImplementation raises.
        do {
            DowngradeToFFImplementation();
        } while (!OpenCodecContext());
        // The new software context decodes on frame threads, which run the pixel-format callback
        // (it takes this lock) while holding the locks a send may wait for: send unlocked, as
        // the first send was.
        lock.unlock();
        result = avcodec_send_packet(m_context.Get(), packet);
        lock.lock();
    }
    // Still set when the kept context negotiated, or when the replacement did so during the second
    // send. If the replacement hasn't negotiated, the flag is clear and the choice made or left
    // pending by OpenCodecContext stands.
    if (m_getFormatCalled) {
        m_getFormatCalled = false;
        if (!SelectOutputFormat(true)) {
            // A frame-threaded decoder negotiates on a worker before the installed context
            // knows the format: decide when its first frame comes out.
            if (m_frameReceived) {
                RaiseCantSelectPixelFormat();
            }
            m_outputFormatPending = true;
        }
    }
}

// Takes one decoded frame through time stamping, colour tagging and conversion to the queue. A
// dropped frame isn't counted, but one that fails in conversion has already moved m_lastPts on, so
// the times estimated after it keep their spacing.
DecoderFFMPEGVideo::FrameOutcome DecoderFFMPEGVideo::HandleFrame(SafeFrame& frame)
{
    AVFrame* decoded = frame.Get();
    m_frameReceived = true;
    if (m_outputFormatPending) {
        m_outputFormatPending = false;
        if (!SelectOutputFormat(true)) {
            RaiseCantSelectPixelFormat();
        }
    }

    // A frame marked top field first is taken as interlaced even if the decoder didn't say so; the
    // choice of conversion path below depends on that flag.
    if ((decoded->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0) {
        decoded->flags |= AV_FRAME_FLAG_INTERLACED;
    }
    const bool planar420 = m_context->pix_fmt == AV_PIX_FMT_YUV420P;
    if (decoded->data[0] == nullptr || (planar420 && (decoded->data[1] == nullptr || decoded->data[2] == nullptr))) {
        return FrameOutcome::Dropped;
    }
    // The aspect ratio from the stream's description replaces the one found in the bitstream.
    decoded->sample_aspect_ratio =
        AVRational{m_frameInfo.pixelAspect.numerator(), m_frameInfo.pixelAspect.denominator()};
    FillEmptyPalette(frame);

    std::int64_t pts = decoded->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) {
        pts = decoded->pts;
    }
    if (pts == AV_NOPTS_VALUE) {
        // Without any time stamp the frame follows the previous one by one frame duration: at 25
        // frames per second, 80000 is followed by 120000.
        pts = SaturatingAdd(m_lastPts, GetFrameDuration());
    }
    m_lastPts = pts;
    // Must come before the conversion, which takes the scaler's matrix and the new picture's
    // colour tags from the frame.
    CheckFrameColorSpace(decoded);

    boost::intrusive_ptr<IDataVideo> out;
    // Interlaced frames skip the hardware conversion and go through system memory and
    // ConvertFrame.
    if ((decoded->flags & AV_FRAME_FLAG_INTERLACED) == 0) {
        out = ConvertHardwareFrame(frame);
    }
    if (!out) {
        if (frame->hw_frames_ctx != nullptr && !TransferHardwareFrame(frame)) {
            return FrameOutcome::Dropped;
        }
        out = ConvertFrame(GetAVFrameRef(frame.Get()));
        if (!out) {
            return FrameOutcome::Dropped;
        }
    }
    out->SetTimeStamp(pts);
    ++m_processedCount;
    m_output.push_back(std::move(out));
    return FrameOutcome::Queued;
}

// For hardware frames the context's own format names just the kind of surface; sw_format names the
// pixel layout inside it, such as NV12.
AVPixelFormat DecoderFFMPEGVideo::FramesSoftwareFormat(const AVCodecContext& context)
{
    const FF::SafeBuffer frames(context.hw_frames_ctx);
    const AVHWFramesContext* description = frames.GetFramesContext();
    return description != nullptr ? description->sw_format : AV_PIX_FMT_NONE;
}

// Wraps the frame unchanged if its size and format already fit, otherwise scales it into a pooled
// picture. Null means that scaling failed, and HandleFrame drops the frame.
boost::intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::ConvertFrame(const AVFrame& frame)
{
    // The host's numbering is its own: compare and scale in FFmpeg's. A format without an FFmpeg
    // equivalent (none chosen, a graphics-card surface) can't be produced here.
    const AVPixelFormat target = FF::PixelFormatToFFMPEG(m_outputPixelFormat);
    if (target == AV_PIX_FMT_NONE) {
        if (m_outputPixelFormat == PixFmt::GPUSurface) {
            const ScopedTimeAccumulator refTime(&m_refTime);
            return Media::DataVideoFF::Create(frame, m_frameInfo);
        }
        RaiseCantSelectPixelFormat();
    }
    // Size and format must all match. A 1280 x 720 frame in a stream described as 1920 x 1080 is
    // scaled even when its format is right.
    if (frame.width == m_frameInfo.width && frame.height == m_frameInfo.height && frame.format == target) {
        const ScopedTimeAccumulator refTime(&m_refTime);
        return Media::DataVideoFF::Create(frame, m_frameInfo);
    }

    boost::intrusive_ptr<IDataVideo> out =
        PooledFrame(Conf::ColorSpace{frame.color_primaries, frame.color_trc, frame.colorspace}, target);
    // The range is part of the parameters, so a stream that changes it gets a new scaler.
    const auto sourceFormat = static_cast<AVPixelFormat>(frame.format);
    const AVColorRange sourceRange = SourceColorRange(sourceFormat, frame.color_range);
    const AVColorRange destinationRange = ConvertedColorRange(sourceRange, target);
    const SwsCtxParams params(
        SwsFrameParams(frame.width, frame.height, sourceFormat, frame.colorspace, sourceRange, 0),
        SwsFrameParams(m_frameInfo.width, m_frameInfo.height, target, frame.colorspace, destinationRange, 0),
        SWS_FAST_BILINEAR, std::nullopt);
    // The scaler is kept from frame to frame and rebuilt when the size, format, matrix or range
    // changes.
    if (!m_swsContext.IsBuiltFor(params)) {
        SafeSwsContext rebuilt(params);
        m_swsContext.Swap(rebuilt);
        if (!m_swsContext.HasScaler()) {
            RaiseCantSelectPixelFormat();
        }
    }
    AVFrame* destination = out->GetAVFrame();
    {
        const ScopedTimeAccumulator pfcTime(&m_pfcTime);
        if (m_swsContext.Scale(SwsSource(frame), 0, frame.height, SwsDestination(GetAVFrameRef(destination))) <= 0) {
            return nullptr;
        }
    }
    // Scaling fills in pixels and nothing else, so the field flags and the range are carried over
    // by hand.
    constexpr int kFieldFlags = AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    destination->flags = (destination->flags & ~kFieldFlags) | (frame.flags & kFieldFlags);
    destination->color_range = destinationRange;
    return out;
}

// Supplies a picture of the output size with the given colour tags; its pixels are left for the
// caller to fill.
boost::intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::PooledFrame(const Conf::ColorSpace& colorSpace,
                                                                 AVPixelFormat format)
{
    SafeFrame picture;
    picture->format = format;
    picture->width = m_frameInfo.width;
    picture->height = m_frameInfo.height;
    picture->sample_aspect_ratio =
        AVRational{m_frameInfo.pixelAspect.numerator(), m_frameInfo.pixelAspect.denominator()};
    picture->color_primaries = static_cast<AVColorPrimaries>(colorSpace.primaries);
    picture->color_trc = static_cast<AVColorTransferCharacteristic>(colorSpace.transfer);
    picture->colorspace = static_cast<AVColorSpace>(colorSpace.matrix);
    if (!m_framePool.GetBuffer(*picture.Get())) {
        // Negative sizes are raised to 0 before the cast, which would otherwise turn them into
        // huge unsigned numbers in the error.
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to allocate memory for frame planes",
                             static_cast<std::uint64_t>(std::max(m_frameInfo.width, 0)) *
                                 static_cast<std::uint64_t>(std::max(m_frameInfo.height, 0)));
    }
    // The host frame takes its own reference; the pool's buffer goes back when that one goes.
    return Media::DataVideoFF::Create(*picture.Get(), m_frameInfo);
}

// Null tells HandleFrame to copy the frame to system memory and use ConvertFrame instead.
boost::intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::ConvertHardwareFrame(const SafeFrame& /*frame*/)
{
    return nullptr;
}

// Replaces a surface with a copy in system memory. The transfer moves pixels only, so the time
// stamps, flags and colour tags are copied separately. On failure the frame is left as it was.
bool DecoderFFMPEGVideo::TransferHardwareFrame(SafeFrame& frame)
{
    SafeFrame software;
    if (av_hwframe_transfer_data(software.Get(), frame.Get(), 0) < 0 ||
        av_frame_copy_props(software.Get(), frame.Get()) < 0) {
        return false;
    }
    frame.Swap(software);
    return true;
}

// The color space set for the stream wins over the frame's own tags, which are overwritten in any
// case. A differing frame is merely traced, once; a frame with all three tags unspecified isn't a
// mismatch.
void DecoderFFMPEGVideo::CheckFrameColorSpace(AVFrame* frame)
{
    const bool unspecified = frame->color_primaries == AVCOL_PRI_UNSPECIFIED &&
                             frame->color_trc == AVCOL_TRC_UNSPECIFIED && frame->colorspace == AVCOL_SPC_UNSPECIFIED;
    if (!unspecified) {
        const Conf::ColorSpace received =
            Conf::ValidateColorSpace(Conf::ColorSpace{frame->color_primaries, frame->color_trc, frame->colorspace});
        if (!(received == m_colorSpace) && !m_colorSpaceMismatchLogged) {
            QUODRIN_TRACE(kColorSpaceTraceLevel, kSourceFile)
                << "A color space mismatch has been detected. Expected color space: " << m_colorSpace.ToString()
                << ", received color space: " << received.ToString();
            m_colorSpaceMismatchLogged = true;
        }
    }
    frame->color_primaries = static_cast<AVColorPrimaries>(m_colorSpace.primaries);
    frame->color_trc = static_cast<AVColorTransferCharacteristic>(m_colorSpace.transfer);
    frame->colorspace = static_cast<AVColorSpace>(m_colorSpace.matrix);
}

// Microseconds per frame with the fraction cut off: 30000/1001 gives 33366. A zero rate gives 0,
// so frames without a time stamp repeat the last time.
std::int64_t DecoderFFMPEGVideo::GetFrameDuration() const
{
    if (m_frameRate.numerator() == 0) {
        return 0;
    }
    const double duration =
        static_cast<double>(m_frameRate.denominator()) * 1000000.0 / static_cast<double>(m_frameRate.numerator());
    // A hostile rate must not overflow the conversion.
    if (!(std::fabs(duration) < 9.0e18)) {
        // The negated test above also catches NaN, which gives the maximum. The lower limit is one
        // above the smallest value, since FFmpeg uses that one for an unknown time.
        return duration < 0 ? std::numeric_limits<std::int64_t>::min() + 1 : std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(duration);
}

// Gives a paletted frame whose 256 entries are all zero an opaque gray ramp, in place: entry 128
// becomes 0xFF808080. A single non-zero entry leaves the palette alone.
void DecoderFFMPEGVideo::FillEmptyPalette(SafeFrame& frame)
{
    if (frame->format != AV_PIX_FMT_PAL8 || frame->data[1] == nullptr) {
        return;
    }
    auto* palette = reinterpret_cast<std::uint32_t*>(frame->data[1]);
    if (std::any_of(palette, palette + 256, [](std::uint32_t entry) { return entry != 0; })) {
        return;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        palette[i] = 0xFF000000u + i * 0x010101u;
    }
}

// Clears the decoder and the scaler, and lets the next key frame decide the time stamp source
// again. The queue and m_lastPts are left alone, unlike in Reset.
void DecoderFFMPEGVideo::FlushDecoder()
{
    m_swsContext.Reset();
    if (m_context) {
        m_context.FlushBuffers();
    }
    m_timestampModeUndecided = true;
}

boost::intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::PopOutput()
{
    if (m_output.empty()) {
        return nullptr;
    }
    boost::intrusive_ptr<IDataVideo> front = std::move(m_output.front());
    m_output.pop_front();
    return front;
}

// Chooses the host's output format for the decoder's format. With fromContext the decoder's format
// is read anew; without it the last known one is reused, as after a settings change. A hardware or
// unknown format returns false and leaves the output Unsupported.
bool DecoderFFMPEGVideo::SelectOutputFormat(bool fromContext)
{
    if (fromContext) {
        const AVPixelFormat format = m_context ? m_context->pix_fmt : AV_PIX_FMT_NONE;
        const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
        m_decoderPixelFormat =
            description != nullptr && (description->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0 ? format : AV_PIX_FMT_NONE;
    }
    if (m_decoderPixelFormat == AV_PIX_FMT_NONE) {
        m_outputPixelFormat = PixFmt::Unsupported;
        return false;
    }
    // Upload needs settings that allow it and a decoder format with enough bits: with a minimum of
    // 10, 8-bit video stays off the graphics card.
    const bool gpu = m_settings &&
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(FF::GetPixelChannelMaximalBits(
                         FF::GetPixelFormatDescription(m_decoderPixelFormat)))) >= m_settings->GetMinColorDepth() &&
                     m_settings->IsGPUFrameAllowed();
    EnableFrameUploader(gpu);
    std::vector<PixFmt> candidates;
    if (m_frameUploader) {
        candidates = m_frameUploader->GetCandidatePixelFormats();
    }
    m_outputPixelFormat = ChooseOutputPixelFormat(m_decoderPixelFormat, std::move(candidates));
    return true;
}

// Uses the uploader's formats if there are any, otherwise the host's supported formats with a
// depth of 8. The list is filtered for the software scaler before the closest match is sought,
// because ConvertFrame has to produce the result.
PixFmt DecoderFFMPEGVideo::ChooseOutputPixelFormat(AVPixelFormat decoderFormat, std::vector<PixFmt> candidates)
{
    if (candidates.empty()) {
        for (const PixFmt format : PixFmtDescription::GetSupportedFormats()) {
            const PixFmtDescription& description = PixFmtDescription::Find(format);
            // Passes if bit 0x10 or 0x40 is set, or if 0x04 is set without 0x02: flags of 0x04
            // pass, 0x06 and 0x02 alone don't.
            const bool classKept = (description.flags & 0x10) != 0 || (description.flags & 0x40) != 0 ||
                                   (description.flags & 0x06) == 0x04;
            if (classKept && description.depth == 8) {
                candidates.push_back(format);
            }
        }
    }
    candidates = FF::FilterPixelFormatsForSwScaling(std::move(candidates), false, true);
    int loss = 0;
    return FF::FindBestPixelFormatOfList(candidates, decoderFormat, true, &loss);
}

void DecoderFFMPEGVideo::ApplySettings(const Settings& settings)
{
    // Stored before the format is chosen again, since SelectOutputFormat reads m_settings.
    std::unique_ptr<SettingsVideoDecoder> clone = settings.CloneTo<SettingsVideoDecoder>();
    m_settings = std::move(clone);
    (void)SelectOutputFormat(false);
    const Conf::ColorSpace override = m_settings->GetColorSpaceOverride();
    // 2 is FFmpeg's "unspecified" for all three fields, so this means no override and the stream's
    // color space returns. If a single field differs, as in 2, 2, 1, the override replaces all
    // three.
    if (override.primaries == 2 && override.transfer == 2 && override.matrix == 2) {
        if (m_formatCodec) {
            m_colorSpace = m_formatCodec->GetColorSpace();
        }
    } else {
        m_colorSpace = override;
    }
}

// Writes the chosen format, alpha, colour and still-image resolution into the caller's
// description. The size isn't written but has to match already; when it doesn't, the exception
// comes after the other fields have been changed.
void DecoderFFMPEGVideo::UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecVideo>& output)
{
    output->SetPixelFormat(m_outputPixelFormat);
    output->SetColorDepth(PixFmtDescription::Find(m_outputPixelFormat).depth);
    const AVPixFmtDescriptor* decoder =
        m_decoderPixelFormat == AV_PIX_FMT_NONE ? nullptr : FF::GetPixelFormatDescription(m_decoderPixelFormat);
    output->SetAlphaFlag(decoder != nullptr && (decoder->flags & AV_PIX_FMT_FLAG_ALPHA) != 0);
    output->SetColorSpace(m_colorSpace);
    if (m_frameUploader) {
        boost::intrusive_ptr<Conf::IFormatCodecVideo> reference = output;
        m_frameUploader->AdjustFormatCodec(reference);
    }
    // Values below 2 are taken as a mere aspect ratio such as 1:1 or 0:1, not as a resolution, and
    // aren't published.
    if (m_isStillImage && std::min(m_dpiX, m_dpiY) >= 2) {
        Core::Property property = output->GetProperty();
        property.SetChild(Conf::IFormatCodecVideo::TAG_DPI_X, std::int64_t{m_dpiX});
        property.SetChild(Conf::IFormatCodecVideo::TAG_DPI_Y, std::int64_t{m_dpiY});
        output->SetProperty(property);
    }
    if (static_cast<std::int64_t>(output->GetWidth()) != m_frameInfo.width ||
        static_cast<std::int64_t>(output->GetHeight()) != m_frameInfo.height) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "Incompatible width & height values in FormatCodec");
    }
}

// Starts afresh at a new position and discards the pictures still queued. m_lastPts is set one
// frame earlier: at 25 frames per second, position 1000000 gives 960000, so a first frame without
// a time stamp gets exactly 1000000.
void DecoderFFMPEGVideo::Reset(std::int64_t position)
{
    m_dtsAsPts = false;
    DecoderInternalVideo::Reset(position);
    if (m_context) {
        m_context.FlushBuffers();
    }
    m_firstPacket = true;
    m_timestampModeUndecided = true;
    m_lastPts = SaturatingSub(position, GetFrameDuration());
    m_output.clear();
}

// Doesn't set m_firstPacket again itself, as Reset does.
void DecoderFFMPEGVideo::Flush()
{
    FlushDecoder();
    DecoderInternalVideo::Flush();
}

// m_pfcTime and m_refTime are measured inside DecodeInternal and so are already part of m_allTime;
// the three must not be added up.
void DecoderFFMPEGVideo::AddStatistics(Core::Property& node)
{
    node.SetChild("m_processedCount", std::int64_t{static_cast<int>(m_processedCount)});
    node.SetChild("m_allTime", Core::Utils::ToFPSeconds(m_allTime));
    node.SetChild("m_pfcTime", Core::Utils::ToFPSeconds(m_pfcTime));
    node.SetChild("m_refTime", Core::Utils::ToFPSeconds(m_refTime));
}

} // namespace Korvel::Proc::Codec
