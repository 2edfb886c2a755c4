#pragma once

#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>

#include <Korvel/D3D11/D11HardwareContext.h>
#include <Korvel/D3D11/D11VideoConverter.h>

#include <boost/intrusive_ptr.hpp>

namespace Korvel::Proc::Codec {

// The FFmpeg video engine on a Direct3D 11 adapter: the adapter is chosen by codec and profile,
// FFmpeg decodes on its device under the DIRECTX implementation, and frames stay on the card
// when the settings allow it. A fall-back to FFMPEG drops the hardware objects.
class DecoderD11 : public DecoderFFMPEGVideo {
public:
    explicit DecoderD11(const boost::intrusive_ptr<const IEffectFactory>& effects);
    ~DecoderD11() override;

    void Flush() override;
    bool OpenInternal() override;
    void CreateHardwareContext(AVCodecContext* context) override;
    bool SelectOutputFormat(bool fromContext) override;
    boost::intrusive_ptr<IDataVideo> ConvertHardwareFrame(const SafeFrame& frame) override;

    // The software format Direct3D 11 surfaces are transferred to, for the decoder's format.
    static AVPixelFormat GetD11SwPixelFormat(AVPixelFormat format);

protected:
    boost::intrusive_ptr<D11HardwareContext> m_hardwareContext;
    bool m_gpuOutput = false;
    boost::intrusive_ptr<D11VideoConverter> m_converter;
};

} // namespace Korvel::Proc::Codec
