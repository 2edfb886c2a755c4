#pragma once

#include "Codecs/FFVideoTestSupport.h"

#include <Proc/Codecs/Quodrin/DecoderD11.h>
#include <Proc/Codecs/Quodrin/DecoderNVDEC.h>

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/D3D11/Direct3D11StandIn.h>
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/FF/SimulatedDeviceStandIn.h>
#include <Korvel/Media/OnCardVideoFrame.h>
#include <Korvel/Nvidia/NvidiaStandIn.h>

#include <boost/exception/get_error_info.hpp>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Shared by the hardware engine tests: the simulated platform libraries reset around every
// test, synthetic hardware frames, and the engines with their protected state open to tests.
namespace Korvel::Proc::Codec::Testing {

inline void ResetHardwareSimulation()
{
    DX11::StandIns::ResetD3D11Simulation();
    Nvidia::StandIns::ResetNvidiaSimulation();
    FF::StandIns::ResetSimulatedDevices();
}

class HardwareSimulationTest : public ::testing::Test {
protected:
    void SetUp() override { ResetHardwareSimulation(); }
    void TearDown() override { ResetHardwareSimulation(); }
};

inline constexpr _LUID kAdapterLuid{0x2a, 0};
inline const std::string kAdapterName = "Simulated Adapter";

// One adapter that decodes the codec with that profile; its device offers these surfaces.
inline void SimulateD3D11(const std::string& codecId, int profile, bool interopDevice = true,
                          std::vector<AVPixelFormat> surfaces = {AV_PIX_FMT_D3D11})
{
    DX11::StandIns::D3D11Simulation simulation;
    simulation.adapters.push_back({kAdapterLuid, kAdapterName, true, interopDevice});
    simulation.decoders[{codecId, profile}] = kAdapterLuid;
    DX11::StandIns::SetD3D11Simulation(simulation);
    FF::HWFramesConstraints constraints;
    constraints.validHwFormats = std::move(surfaces);
    constraints.validSwFormats = {AV_PIX_FMT_NV12};
    FF::StandIns::SetSimulatedDevice(AV_HWDEVICE_TYPE_D3D11VA, constraints);
}

// A card that decodes the codec at these sizes and formats on CUDA device 0.
inline void SimulateNvidia(const std::string& codecId, Conf::FrameRestriction restriction,
                           std::vector<PixFmt> formats = {PixFmt::YUV420P}, bool oglCompatible = true,
                           std::int32_t cudaDevice = 0)
{
    Nvidia::StandIns::NvidiaSimulation simulation;
    simulation.cudaDevice = cudaDevice;
    simulation.codecs[codecId] = {restriction, std::move(formats)};
    simulation.oglCompatible = oglCompatible;
    Nvidia::StandIns::SetNvidiaSimulation(simulation);
    FF::HWFramesConstraints constraints;
    constraints.validHwFormats = {AV_PIX_FMT_CUDA};
    constraints.validSwFormats = {AV_PIX_FMT_NV12};
    FF::StandIns::SetSimulatedDevice(AV_HWDEVICE_TYPE_CUDA, constraints);
}

// A format description without extradata, so that opening keeps its pixel format.
inline boost::intrusive_ptr<Conf::IFormatCodecVideo> BlankVideoFormat(const std::string& codecId, PixFmt format,
                                                                      int profile = 100, unsigned width = 320,
                                                                      unsigned height = 240)
{
    auto video = Conf::CreateFormatCodecVideo();
    video->SetCodecID(codecId);
    video->SetSize(width, height);
    video->SetFrameRate({25, 1});
    video->SetPixelFormat(format);
    video->SetColorSpace(Conf::ColorSpace{1, 1, 1});
    if (profile >= 0) {
        video->SetProfile(profile);
    }
    return video;
}

// A surface of a hardware format over a frames context with that software format; the picture
// is a placeholder buffer, as a decoder's surface handle would be.
inline SafeFrame MakeSurface(AVPixelFormat format, AVPixelFormat swFormat)
{
    SafeFrame frame;
    frame->format = format;
    frame->width = 320;
    frame->height = 240;
    frame->buf[0] = av_buffer_allocz(16);
    frame->data[0] = frame->buf[0]->data;
    frame->hw_frames_ctx = FF::StandIns::CreateStandInFramesContext(format, swFormat);
    return frame;
}

// What a platform library hands over for a surface that stays on the card, made by producer.
// Call through ASSERT_NO_FATAL_FAILURE.
inline void ExpectOnCardFrame(const boost::intrusive_ptr<IDataVideo>& frame, const std::string& producer)
{
    ASSERT_TRUE(frame);
    const auto* onCard = dynamic_cast<const Media::StandIns::IOnCardVideoFrame*>(frame.get());
    ASSERT_NE(onCard, nullptr);
    EXPECT_EQ(onCard->GetPixelFormat(), PixFmt::GPUSurface);
    EXPECT_EQ(onCard->GetProducer(), producer);
    EXPECT_NE(frame->GetAVFrame()->hw_frames_ctx, nullptr);
}

// A picture in system memory, as the transfer of a MakeSurface surface to NV12 leaves it.
// Call through ASSERT_NO_FATAL_FAILURE.
inline void AllocateTransferredFrame(SafeFrame& frame)
{
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 320;
    frame->height = 240;
    ASSERT_GE(av_frame_get_buffer(frame.Get(), 0), 0);
}

inline SettingsVideoDecoder GpuSettings(bool allowed)
{
    SettingsVideoDecoder settings;
    settings.SetGPUFrameAllowed(allowed);
    return settings;
}

// The message of what the call throws and the source file its throw site names.
struct ThrowSite {
    std::string description = "<nothing thrown>";
    std::string file;
};

template <class Exception>
ThrowSite ThrowSiteOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& exception) {
        const std::string* description = boost::get_error_info<TagDescription>(exception);
        const char* const* file = boost::get_error_info<boost::throw_file>(exception);
        return {description != nullptr ? *description : "<no description>", file != nullptr ? *file : "<no file>"};
    }
    return {};
}

template <class Exception>
std::string DescriptionOf(const std::function<void()>& call)
{
    return ThrowSiteOf<Exception>(call).description;
}

inline constexpr const char* kD11SourceFile = "Proc/Codecs/Quodrin/DecoderD11";
inline constexpr const char* kNVDECSourceFile = "Proc/Codecs/Quodrin/DecoderNVDEC";

class InspectableD11 : public DecoderD11 {
public:
    using DecoderD11::DecoderD11;
    using DecoderD11::m_converter;
    using DecoderD11::m_gpuOutput;
    using DecoderD11::m_hardwareContext;
    using DecoderFFMPEGVideo::ConvertFrame;
    using DecoderFFMPEGVideo::m_context;
    using DecoderFFMPEGVideo::m_decoderPixelFormat;
    using DecoderFFMPEGVideo::m_outputPixelFormat;
};

class InspectableNVDEC : public DecoderNVDEC {
public:
    using DecoderNVDEC::DecoderNVDEC;
    using DecoderNVDEC::m_gpuOutput;
    using DecoderFFMPEGVideo::ConvertFrame;
    using DecoderFFMPEGVideo::m_context;
    using DecoderFFMPEGVideo::m_decoderPixelFormat;
    using DecoderFFMPEGVideo::m_outputPixelFormat;
};

// The messages glog gives while it lives, at or above a severity.
class CapturedLog : public google::LogSink {
public:
    explicit CapturedLog(google::LogSeverity least = google::GLOG_INFO) : m_least(least) { google::AddLogSink(this); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() override { google::RemoveLogSink(this); }

    using google::LogSink::send;

    void send(google::LogSeverity severity, const char* /*full*/, const char* /*base*/, int /*line*/,
              const google::LogMessageTime& /*time*/, const char* message, std::size_t length) override
    {
        if (severity >= m_least) {
            std::lock_guard lock(m_mutex);
            m_messages.emplace_back(message, length);
        }
    }

    std::vector<std::string> Messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    google::LogSeverity m_least;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Sets the verbosity flag for a scope.
class ScopedVerbosity {
public:
    explicit ScopedVerbosity(int level) : m_previous(FLAGS_v) { FLAGS_v = level; }
    ScopedVerbosity(const ScopedVerbosity&) = delete;
    ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;
    ~ScopedVerbosity() { FLAGS_v = m_previous; }

private:
    int m_previous;
};

} // namespace Korvel::Proc::Codec::Testing
