/*
 * Runs the FFmpeg engine on an NVIDIA card through CUDA. CreateHardwareContext checks the stream
 * against the card's limits and attaches the device before the codec context is opened.
 * SelectOutputFormat then decides whether frames stay on the card or go out in a software format,
 * and notes the choice in m_gpuOutput. ConvertHardwareFrame follows that flag, so its answer
 * depends on the last selection.
 */
#include <Proc/Codecs/Quodrin/DecoderNVDEC.h>

#include <Korvel/Conf/FrameRestriction.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/Arithmetic.h>
#include <Korvel/FF/PixelFormats.h>
#include <Korvel/FF/SafeBuffer.h>
#include <Korvel/Nvidia/CudaOGLInterop.h>
#include <Korvel/Nvidia/NvidiaManager.h>
#include <Korvel/Proc/ImplNames.h>

#include <fmt/format.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/Quodrin/DecoderNVDEC";

// No descriptor (no format) is not 4:4:4.
bool Is444(const AVPixFmtDescriptor* description)
{
    // RGB formats have chroma shifts of 0 as well, so the flag has to rule them out; 4:2:0 has a
    // shift of 1 both ways and fails.
    return description != nullptr && (description->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
           description->log2_chroma_w == 0 && description->log2_chroma_h == 0;
}

bool Is444Format(PixFmt format)
{
    const PixFmtDescription& description = PixFmtDescription::Find(format);
    return (description.flags & 0x10) != 0 && description.chromaShiftW == 0 && description.chromaShiftH == 0;
}

} // namespace

DecoderNVDEC::DecoderNVDEC(const boost::intrusive_ptr<const IEffectFactory>& effects) : DecoderFFMPEGVideo(effects)
{
}

DecoderNVDEC::~DecoderNVDEC() = default;

void DecoderNVDEC::CreateHardwareContext(AVCodecContext* context)
{
    // Under another implementation name no device is attached, and the context decodes in
    // software.
    if (m_implName != ImplNames::NVDEC) {
        return;
    }
    const NvidiaManager& manager = NvidiaManager::Instance();
    const std::string device = fmt::format("{}", manager.m_cudaDevice);
    const std::string codecId = m_formatCodec->GetCodecID();

    const Conf::FrameRestriction restriction = manager.GetDecoderRestriction(codecId);
    // Four zeros mean that there are no limits for this codec, which counts as not decodable
    // rather than as unlimited.
    if (restriction.minWidth == 0 && restriction.maxWidth == 0 && restriction.minHeight == 0 &&
        restriction.maxHeight == 0) {
        RaiseException<DecoderUnavailableException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                                    fmt::format("Can't get NVDEC frame restriction for {}", codecId));
    }
    const auto width = static_cast<std::uint32_t>(context->width);
    const auto height = static_cast<std::uint32_t>(context->height);
    // Both ends are allowed: with a maximum width of 4096, 4096 passes and 4097 raises. A negative
    // size turns into a huge unsigned one and fails the maximum.
    if (width < restriction.minWidth || width > restriction.maxWidth || height < restriction.minHeight ||
        height > restriction.maxHeight) {
        RaiseException<DecoderUnavailableException>(
            KORVEL_SOURCE_LOCATION(kSourceFile),
            fmt::format("Can't create NVDEC decoder due to frame restriction for {}: resolution unsupported: {}x{}",
                        codecId, width, height));
    }
    const std::vector<PixFmt> supported = manager.GetDecoderSupportedPixFmts(codecId);
    if (std::find(supported.begin(), supported.end(), FF::PixelFormatKorvelFromFFMPEGSafe(context->pix_fmt)) ==
        supported.end()) {
        // The name is null for a format FFmpeg doesn't know, and a null string can't be formatted.
        const char* name = av_get_pix_fmt_name(context->pix_fmt);
        RaiseException<DecoderUnavailableException>(
            KORVEL_SOURCE_LOCATION(kSourceFile),
            fmt::format("Can't create NVDEC decoder for {}: unsupported pixel format: {}", codecId,
                        name != nullptr ? name : "none"));
    }

    // The device is created after all the checks, so a refused stream never opens it.
    const FF::SafeBuffer cuda(AV_HWDEVICE_TYPE_CUDA, device, nullptr, 0);
    // The context gets a reference of its own, since the local buffer ends with this function;
    // libavcodec releases the context's reference when it frees the context.
    context->hw_device_ctx = av_buffer_ref(cuda.Get());
    if (context->hw_device_ctx == nullptr) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference hardware device",
                             sizeof(AVBufferRef));
    }
}

AVPixelFormat DecoderNVDEC::GetCudaSwPixelFormat(const std::string& codecId, AVPixelFormat format) const
{
    const AVPixFmtDescriptor* description = FF::GetPixelFormatDescription(format);
    const std::vector<PixFmt> supported = NvidiaManager::Instance().GetDecoderSupportedPixFmts(codecId);
    // Full chroma is used only if the source has it and the card lists some 4:4:4 format for the
    // codec.
    const bool full444 = Is444(description) && std::any_of(supported.begin(), supported.end(), Is444Format);
    // The depth of the first component picks the surface format: 10-bit 4:2:0 gives P010LE, and
    // 10-bit 4:4:4 gives YUV444P16LE where supported. A missing descriptor counts as depth 0 and
    // raises, as does 9.
    switch (description != nullptr ? description->comp[0].depth : 0) {
    case 8:
        return full444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_NV12;
    case 10:
        return full444 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_P010LE;
    case 12:
        return full444 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_P016LE;
    default:
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile), "Can't determine NVDEC pixel format");
    }
}

bool DecoderNVDEC::SelectOutputFormat(bool fromContext)
{
    const AVCodecContext* context = m_context.Get();
    if (fromContext) {
        // An existing frames context states the real format of the surfaces. Before there is one,
        // the base takes the context's format, and with a device attached it is mapped to the one
        // the surfaces will have.
        if (context != nullptr && context->hw_frames_ctx != nullptr) {
            m_decoderPixelFormat = FramesSoftwareFormat(*context);
        } else {
            if (!DecoderFFMPEGVideo::SelectOutputFormat(true)) {
                return false;
            }
            if (context != nullptr && context->hw_device_ctx != nullptr) {
                m_decoderPixelFormat = GetCudaSwPixelFormat(m_formatCodec->GetCodecID(), m_decoderPixelFormat);
            }
        }
    }

    const bool is444 = Is444(FF::GetPixelFormatDescription(m_decoderPixelFormat));
    // Interlaced streams are kept off this path because the deinterlacer runs only while there is
    // an uploader, and GPU output switches the uploader off. The CUDA and OpenGL check comes last
    // and runs only if all else allows GPU output.
    const bool gpu = context != nullptr && context->hw_device_ctx != nullptr && m_settings &&
                     m_settings->IsGPUFrameAllowed() && !is444 && m_formatCodec &&
                     !m_formatCodec->GetInterlaceFlag() && CheckCudaOGLCompatibility();
    if (gpu) {
        m_gpuOutput = true;
        EnableFrameUploader(false);
        m_outputPixelFormat = PixFmt::GPUSurface;
        return true;
    }
    m_gpuOutput = false;
    // False keeps the decoder format worked out above; true would make the base read it from the
    // context again and lose the mapping.
    return DecoderFFMPEGVideo::SelectOutputFormat(false);
}

boost::intrusive_ptr<IDataVideo> DecoderNVDEC::ConvertHardwareFrame(const SafeFrame& frame)
{
    const AVFrame* surface = frame.Get();
    // Null hands the frame back to the base engine for conversion, which is also the way for CUDA
    // surfaces when the chosen output is not on the card.
    if (surface == nullptr || surface->format != AV_PIX_FMT_CUDA || surface->hw_frames_ctx == nullptr ||
        !m_gpuOutput) {
        return nullptr;
    }
    return CudaToOGL(frame);
}

} // namespace Korvel::Proc::Codec
