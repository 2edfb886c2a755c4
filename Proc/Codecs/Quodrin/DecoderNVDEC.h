#pragma once

#include <Proc/Codecs/Quodrin/DecoderFFVideo.h>

#include <string>

namespace Korvel::Proc::Codec {

// The FFmpeg video engine on an NVIDIA card: under the NVDEC implementation the stream is
// checked against the card's limits for the codec and FFmpeg decodes on a CUDA device; frames
// stay on the card when the settings and the CUDA-OpenGL interop allow it.
class DecoderNVDEC : public DecoderFFMPEGVideo {
public:
    explicit DecoderNVDEC(const boost::intrusive_ptr<const IEffectFactory>& effects);
    ~DecoderNVDEC() override;

    void CreateHardwareContext(AVCodecContext* context) override;
    bool SelectOutputFormat(bool fromContext) override;
    boost::intrusive_ptr<IDataVideo> ConvertHardwareFrame(const SafeFrame& frame) override;

    // The software format CUDA frames are transferred to, by bit depth and chroma layout of the
    // decoder's format and by whether the card decodes a 4:4:4 format of the codec.
    AVPixelFormat GetCudaSwPixelFormat(const std::string& codecId, AVPixelFormat format) const;

protected:
    bool m_gpuOutput = false;
};

} // namespace Korvel::Proc::Codec
