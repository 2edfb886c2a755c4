#pragma once

#include <Proc/Codecs/Quodrin/DecoderInternalVideo.h>
#include <Proc/Wrappers/FramePool.h>
#include <Proc/Wrappers/SafeSwsContext.h>
#include <Proc/Wrappers/SafeTypes.h>

#include <Korvel/Conf/ColorSpace.h>
#include <Korvel/Conf/FrameInfo.h>
#include <Korvel/Conf/PixFmt.h>
#include <Korvel/Proc/Settings.h>

#include <boost/rational.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Korvel::Proc::Codec {

// The FFmpeg video engine: decodes with libavcodec in software, or on the graphics card when a
// derived engine attaches a hardware device (CreateHardwareContext), and delivers frames in the
// output pixel format, wrapped by reference when no conversion is needed. A hardware
// implementation that can't decode falls back to the FFMPEG implementation when the caller
// permitted it.
class DecoderFFMPEGVideo : public DecoderInternalVideo {
public:
    explicit DecoderFFMPEGVideo(const boost::intrusive_ptr<const IEffectFactory>& effects);
    ~DecoderFFMPEGVideo() override;

    bool Open(const boost::intrusive_ptr<const Conf::IFormatCodecVideo>& format,
              const std::vector<std::string>& implementations) override;
    void ApplySettings(const Settings& settings) override;
    void UpdateFormatCodec(const boost::intrusive_ptr<Conf::IFormatCodecVideo>& output) override;
    void Reset(std::int64_t position) override;
    void Flush() override;
    void AddStatistics(Core::Property& node) override;
    bool OpenInternal() override;
    boost::intrusive_ptr<IDataVideo> DecodeInternal(const boost::intrusive_ptr<IDataPacket>& packet) override;

    // Called on every new codec context once its decoder is found, before options are set and
    // the context is opened. A hardware engine attaches its device in hw_device_ctx.
    virtual void CreateHardwareContext(AVCodecContext* context);
    // Chooses the output pixel format and switches the frame uploader; fromContext takes the
    // decoder's format from the installed context first. False when no software format is known.
    virtual bool SelectOutputFormat(bool fromContext);
    // A frame kept in the decoder's own form (a hardware surface) as an output frame, or null to
    // let this engine convert it. The result must hold its own references.
    virtual boost::intrusive_ptr<IDataVideo> ConvertHardwareFrame(const SafeFrame& frame);

    static AVPixelFormat GetFormatCallback(AVCodecContext* context, const AVPixelFormat* offered);

protected:
    SafeDecoderContext m_context;
    AVPixelFormat m_decoderPixelFormat = AV_PIX_FMT_NONE;
    PixFmt m_outputPixelFormat = PixFmt::None;
    std::unique_ptr<SettingsVideoDecoder> m_settings;
    boost::rational<std::int64_t> m_frameRate{0, 1};
    Conf::ColorSpace m_colorSpace;
    Conf::FrameInfo m_frameInfo;
    bool m_isStillImage = false;
    bool m_ffmpegPermitted = false;
    bool m_firstPacket = false;
    bool m_timestampModeUndecided = false;
    std::int64_t m_lastPts = std::numeric_limits<std::int64_t>::min();
    bool m_dtsAsPts = false;
    SafeSwsContext m_swsContext;
    bool m_colorSpaceMismatchLogged = false;
    std::recursive_mutex m_mutex;
    bool m_getFormatCalled = false;
    std::int32_t m_dpiX = 0;
    std::int32_t m_dpiY = 0;
    std::deque<boost::intrusive_ptr<IDataVideo>> m_output;
    std::uint64_t m_processedCount = 0;
    std::chrono::nanoseconds m_allTime{0};
    std::chrono::nanoseconds m_pfcTime{0};
    std::chrono::nanoseconds m_refTime{0};
    // The output format could not be chosen before the first frame (the decoder negotiates late
    // or never); it is chosen again when a frame of the current context comes out.
    bool m_outputFormatPending = false;
    bool m_frameReceived = false;
    // Pictures of converted frames; reused once the host lets go of the frames.
    FramePool m_framePool;

    // A decoded (or transferred) frame in the output pixel format and size, wrapped when it
    // already is. A frame meant to stay on the graphics card that came back to system memory
    // goes out in the format it was transferred to.
    boost::intrusive_ptr<IDataVideo> ConvertFrame(const AVFrame& frame);
    // A new host frame of the output size in the format, with a picture from the pool.
    boost::intrusive_ptr<IDataVideo> PooledFrame(const Conf::ColorSpace& colorSpace, AVPixelFormat format);

    // The software format of the surfaces in the context's hardware frames context (which it
    // must have); AV_PIX_FMT_NONE when the buffer describes none.
    static AVPixelFormat FramesSoftwareFormat(const AVCodecContext& context);

private:
    enum class FrameOutcome { Queued, Dropped };

    bool OpenCodecContext();
    void DowngradeToFFImplementation();
    AVPixelFormat SelectHWFormat(const std::vector<AVPixelFormat>& offered);
    PixFmt ChooseOutputPixelFormat(AVPixelFormat decoderFormat, std::vector<PixFmt> candidates);

    void NegotiateAfterSend(AVPacket* packet, int& result);
    FrameOutcome HandleFrame(SafeFrame& frame);
    boost::intrusive_ptr<IDataVideo> PopOutput();
    void CheckFrameColorSpace(AVFrame* frame);
    bool TransferHardwareFrame(SafeFrame& frame);
    std::int64_t GetFrameDuration() const;
    void FillEmptyPalette(SafeFrame& frame);
    void FlushDecoder();
};

} // namespace Korvel::Proc::Codec
