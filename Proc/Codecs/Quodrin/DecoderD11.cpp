/*
 * Runs FFmpeg video decoding on a Direct3D 11 device and decides whether frames stay on the card.
 * Opening first finds an adapter for the codec and profile and creates the hardware context; the
 * codec context setup then attaches its device to FFmpeg. SelectOutputFormat sets m_gpuOutput, and
 * ConvertHardwareFrame converts surfaces only while that flag is on. The converter is built on the
 * hardware context, so the two are released together when the implementation changes.
 */
#include <Proc/Codecs/Quodrin/DecoderD11.h>

#include <Proc/Common/Trace.h>

#include <Korvel/D3D11/AdapterSelection.h>
#include <Korvel/Exceptions/ProcExceptions.h>
#include <Korvel/Exceptions/Raise.h>
#include <Korvel/FF/SafeBuffer.h>
#include <Korvel/Proc/ImplNames.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <optional>

namespace Korvel::Proc::Codec {
namespace {

constexpr const char* kSourceFile = "Proc/Codecs/Quodrin/DecoderD11";
constexpr int kAdapterTraceLevel = 30;

} // namespace

DecoderD11::DecoderD11(const boost::intrusive_ptr<const IEffectFactory>& effects) : DecoderFFMPEGVideo(effects) {}

DecoderD11::~DecoderD11()
{
    // The converter goes before the context it was built on. FFmpeg's codec context belongs to the
    // base class and is destroyed later; its own device reference lasts until then.
    m_converter.reset();
    m_hardwareContext.reset();
}

void DecoderD11::Flush()
{
    // Only the converter goes; the hardware context stays, and the next converted frame builds a
    // new converter on it.
    m_converter.reset();
    DecoderFFMPEGVideo::Flush();
}

bool DecoderD11::OpenInternal()
{
    if (!m_formatCodec) {
        return false;
    }
    if (!m_formatCodec->ExistsProfile()) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile), "Codec profile unknown");
    }
    const std::optional<_LUID> adapter =
        DX11::GetAdapterLuidByDecoderCodecAndProfile(m_formatCodec->GetCodecID(), m_formatCodec->GetProfile());
    if (!adapter) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile),
                                         "Codec or profile not supported by DirectX decoder");
    }
    // Held locally until Create succeeds, so a failed attempt leaves m_hardwareContext as it was.
    boost::intrusive_ptr<D11HardwareContext> context(new D11HardwareContext());
    if (!context->Create(*adapter)) {
        RaiseException<DecoderException>(KORVEL_SOURCE_LOCATION(kSourceFile), "DirectX decoder adapter not found");
    }
    // Must be set before the base class opens: CreateHardwareContext takes the device from it and
    // attaches nothing when it is null.
    m_hardwareContext = std::move(context);

    const bool opened = DecoderFFMPEGVideo::OpenInternal();
    // Under another implementation name the codec context setup released the hardware context.
    if (opened && m_hardwareContext && m_hardwareContext->m_device != nullptr) {
        QUODRIN_TRACE(kAdapterTraceLevel, kSourceFile)
            << "Used adapter for DirectX 11 decoder: " << m_hardwareContext->m_device->GetAdapterName();
    }
    return opened;
}

void DecoderD11::CreateHardwareContext(AVCodecContext* context)
{
    if (m_implName != ImplNames::DIRECTX) {
        m_converter.reset();
        m_hardwareContext.reset();
        return;
    }
    if (!m_hardwareContext) {
        return;
    }
    const FF::SafeBuffer device = m_hardwareContext->GetDeviceContext();
    if (device.Get() == nullptr) {
        return;
    }
    // FFmpeg releases hw_device_ctx together with the codec context, so it needs a reference of
    // its own.
    context->hw_device_ctx = av_buffer_ref(device.Get());
    if (context->hw_device_ctx == nullptr) {
        RaiseMemoryException(KORVEL_SOURCE_LOCATION(kSourceFile), "Unable to reference hardware device",
                             sizeof(AVBufferRef));
    }
}

AVPixelFormat DecoderD11::GetD11SwPixelFormat(AVPixelFormat format)
{
    // Only YUV420P10LE becomes P010LE; every other format, YUV420P for one, becomes NV12.
    return format == AV_PIX_FMT_YUV420P10LE ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
}

bool DecoderD11::SelectOutputFormat(bool fromContext)
{
    const AVCodecContext* context = m_context.Get();
    // With fromContext false the decoder's format stays as it is and only the output is chosen
    // again.
    if (fromContext) {
        if (context != nullptr && context->hw_frames_ctx != nullptr) {
            m_decoderPixelFormat = FramesSoftwareFormat(*context);
        } else {
            if (!DecoderFFMPEGVideo::SelectOutputFormat(true)) {
                return false;
            }
            if (context != nullptr && context->hw_device_ctx != nullptr) {
                m_decoderPixelFormat = GetD11SwPixelFormat(m_decoderPixelFormat);
            }
        }
    }

    // Each condition is required: an attached device, settings that allow GPU frames, a stream not
    // flagged as interlaced and an interop device. If one is missing, output takes the base
    // class's path.
    const bool gpu = context != nullptr && context->hw_device_ctx != nullptr && m_settings &&
                     m_settings->IsGPUFrameAllowed() && m_formatCodec && !m_formatCodec->GetInterlaceFlag() &&
                     m_hardwareContext && m_hardwareContext->m_interopDevice != nullptr;
    if (gpu) {
        m_gpuOutput = true;
        EnableFrameUploader(false);
        m_outputPixelFormat = PixFmt::GPUSurface;
        return true;
    }
    m_gpuOutput = false;
    m_converter.reset();
    // False, because the decoder's format was settled above and a second pass from the context
    // would undo the mapping to NV12 or P010LE.
    return DecoderFFMPEGVideo::SelectOutputFormat(false);
}

boost::intrusive_ptr<IDataVideo> DecoderD11::ConvertHardwareFrame(const SafeFrame& frame)
{
    const AVFrame* surface = frame.Get();
    if (surface == nullptr || surface->format != AV_PIX_FMT_D3D11 || surface->hw_frames_ctx == nullptr ||
        !m_gpuOutput) {
        return nullptr;
    }
    // A re-open after a fall-back may have released the context while GPU output was still on.
    if (!m_hardwareContext) {
        return nullptr;
    }
    // Created at the first surface and kept for the following ones.
    if (!m_converter) {
        m_converter = new D11VideoConverter(m_hardwareContext);
    }
    return m_converter->ConvertToOGL(frame);
}

} // namespace Korvel::Proc::Codec
