/*
 * Drives the DirectX 11 video engine against simulated adapters and FFmpeg devices. Open looks up
 * codec and profile, finds the adapter, and keeps the hardware context only when the DirectX name
 * comes first. ApplySettings then decides whether frames stay on the card. If they do,
 * ConvertHardwareFrame makes a converter at the first suitable surface; otherwise it returns null
 * and the frame is left to the transfer into system memory. The simulation and its counters are
 * shared state, so tests set them up before Open, and loops reset them for each case.
 */
#include "Codecs/HardwareTestSupport.h"

#include <algorithm>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

// Opens engines whose members the tests can read directly, which lets them check the internal
// state after each step.
class D11Engine : public HardwareSimulationTest {
protected:
    // An opened engine on a blank H.264 High (100) format with the adapter simulated.
    std::unique_ptr<InspectableD11> OpenOnAdapter(PixFmt format = PixFmt::YUV420P, bool interopDevice = true,
                                                  const std::string& implName = ImplNames::DIRECTX)
    {
        // Must come before Open, which looks for the adapter and its device. The last argument
        // controls whether the adapter offers the second device pointer that GPU output needs.
        SimulateD3D11("h264", 100, interopDevice);
        auto engine = std::make_unique<InspectableD11>(DefaultEffects());
        // FFMPEG always follows the name under test, so the tests vary only which name comes
        // first.
        EXPECT_TRUE(engine->Open(BlankVideoFormat("h264", format), {implName, ImplNames::FFMPEG}));
        return engine;
    }
};

// Each case breaks one step of opening, and the message shows how far Open came: missing profile,
// unsupported codec or profile, or adapter not found.
TEST_F(D11Engine, OpenRefusesWithoutProfileAdapterOrDevice)
{
    const struct {
        const char* name;
        int profile; // -1: the format has none
        std::function<void()> simulate;
        const char* message;
    } cases[] = {
        {"no profile", -1, [] { SimulateD3D11("h264", 100); }, "Codec profile unknown"},
        {"default: no such hardware", 100, [] {}, "Codec or profile not supported by DirectX decoder"},
        {"other profile", 77, [] { SimulateD3D11("h264", 100); }, "Codec or profile not supported by DirectX decoder"},
        {"Create fails",
         100,
         [] {
             SimulateD3D11("h264", 100);
             DX11::StandIns::D3D11Simulation simulation;
             simulation.adapters.push_back({kAdapterLuid, kAdapterName, false, true});
             // The codec and profile stay registered for this adapter, so the lookup succeeds and
             // the failure moves on to creating the adapter's device.
             simulation.decoders[{"h264", 100}] = kAdapterLuid;
             DX11::StandIns::SetD3D11Simulation(simulation);
         },
         "DirectX decoder adapter not found"},
        {"adapter without an FFmpeg device",
         100,
         [] {
             SimulateD3D11("h264", 100);
             // The adapter itself stays simulated and only FFmpeg's side is removed. The message
             // is the same as when creating the adapter fails.
             FF::StandIns::ResetSimulatedDevices();
         },
         "DirectX decoder adapter not found"},
    };
    for (const auto& entry : cases) {
        // Clears what the previous case set up. The case that simulates nothing depends on this.
        ResetHardwareSimulation();
        entry.simulate();
        InspectableD11 engine(DefaultEffects());
        const ThrowSite site = ThrowSiteOf<DecoderException>([&] {
            engine.Open(BlankVideoFormat("h264", PixFmt::YUV420P, entry.profile), {ImplNames::DIRECTX, ImplNames::FFMPEG});
        });
        EXPECT_EQ(site.description, entry.message) << entry.name;
        EXPECT_EQ(site.file, kD11SourceFile) << entry.name;
        EXPECT_FALSE(engine.m_hardwareContext) << entry.name;
        // Checked while the engine is still alive, so a context left from a failed Open cannot be
        // hidden by the engine's destructor.
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveContexts, 0u) << entry.name;
    }
}

TEST_F(D11Engine, OpenUnderDirectXAttachesTheAdapterDeviceAndTracesTheAdapter)
{
    const ScopedVerbosity verbosity(30);
    // Has to exist before the engine is opened, because the adapter trace is written during Open.
    const CapturedLog log;
    const auto engine = OpenOnAdapter();
    ASSERT_TRUE(engine->m_hardwareContext);
    const auto device = FF::StandIns::FindSimulatedDevice(engine->m_context->hw_device_ctx);
    // Empty if the codec context had no device or one the simulation does not know, so this must
    // hold before the type is read.
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->type, AV_HWDEVICE_TYPE_D3D11VA);
    // The stream is 8-bit 4:2:0 planar, but the engine reports the format in which the frame comes
    // off the card.
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_NV12);
    // No settings yet: frames do not stay on the card.
    EXPECT_FALSE(engine->m_gpuOutput);
    const auto messages = log.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Used adapter for DirectX 11 decoder: " + kAdapterName),
              messages.end());
}

// The adapter is still required, but the codec context gets no device and the hardware objects
// go; the adapter trace must not reach through the released context.
TEST_F(D11Engine, AnotherFirstNameStillNeedsTheAdapterButReleasesIt)
{
    const ScopedVerbosity verbosity(30);
    {
        // No adapter is simulated at this point. The DirectX name is not even asked for, and Open
        // still fails with the hardware message.
        InspectableD11 engine(DefaultEffects());
        EXPECT_EQ(DescriptionOf<DecoderException>(
                      [&] { engine.Open(BlankVideoFormat("h264", PixFmt::YUV420P), {ImplNames::FFMPEG}); }),
                  "Codec or profile not supported by DirectX decoder");
    }
    const auto engine = OpenOnAdapter(PixFmt::YUV420P, true, ImplNames::FFMPEG);
    EXPECT_FALSE(engine->m_hardwareContext);
    EXPECT_EQ(engine->m_context->hw_device_ctx, nullptr);
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveContexts, 0u);
    // The engine is still open here, so the device was let go during Open and not by destruction.
    EXPECT_EQ(FF::StandIns::LiveSimulatedDeviceCount(), 0u);
    // Without a device the format stays planar YUV420P, while the same stream opened under DirectX
    // gives NV12.
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_YUV420P);
}

TEST_F(D11Engine, TransferFormatIsP010For10Bit420AndNV12Otherwise)
{
    // Bit depth alone does not decide: 10-bit 4:2:2 and 12-bit 4:2:0 also map to NV12. Only the
    // exact format YUV420P10LE gives P010LE.
    const struct {
        AVPixelFormat decoder;
        AVPixelFormat transfer;
    } table[] = {
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE}, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12},
        {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_NV12},   {AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12},
        {AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_NV12},   {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(DecoderD11::GetD11SwPixelFormat(entry.decoder), entry.transfer) << av_get_pix_fmt_name(entry.decoder);
    }
    // Through opening: a 10-bit HEVC Main 10 stream.
    SimulateD3D11("hevc", 2);
    InspectableD11 engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(BlankVideoFormat("hevc", PixFmt::YUV420P10, 2), {ImplNames::DIRECTX}));
    // Shows that Open applies the mapping itself: YUV420P10 goes in and P010LE comes out.
    EXPECT_EQ(engine.m_decoderPixelFormat, AV_PIX_FMT_P010LE);
}

TEST_F(D11Engine, GpuOutputNeedsEveryConditionInTurn)
{
    // The first row meets every condition and each later row breaks exactly one, so a false result
    // points to that condition.
    const struct {
        const char* name;
        std::string implName;
        bool applySettings;
        bool gpuAllowed;
        bool interlaced;
        bool interopDevice;
        bool gpuOutput;
    } cases[] = {
        {"all hold", ImplNames::DIRECTX, true, true, false, true, true},
        {"no hardware device", ImplNames::FFMPEG, true, true, false, true, false},
        {"no settings", ImplNames::DIRECTX, false, true, false, true, false},
        {"GPU frames forbidden", ImplNames::DIRECTX, true, false, false, true, false},
        {"interlaced input", ImplNames::DIRECTX, true, true, true, true, false},
        {"no second device pointer", ImplNames::DIRECTX, true, true, false, false, false},
    };
    for (const auto& entry : cases) {
        ResetHardwareSimulation();
        SimulateD3D11("h264", 100, entry.interopDevice);
        InspectableD11 engine(DefaultEffects());
        auto format = BlankVideoFormat("h264", PixFmt::YUV420P);
        // Set before Open, so that the engine sees the interlaced flag when it takes over the
        // format.
        format->SetInterlaceFlag(entry.interlaced);
        ASSERT_TRUE(engine.Open(format, {entry.implName})) << entry.name;
        if (entry.applySettings) {
            engine.ApplySettings(GpuSettings(entry.gpuAllowed));
        }
        EXPECT_EQ(engine.m_gpuOutput, entry.gpuOutput) << entry.name;
        // The flag and the output format have to agree. With one set and not the other, frames
        // would be announced in a format they are not delivered in.
        EXPECT_EQ(engine.m_outputPixelFormat == PixFmt::GPUSurface, entry.gpuOutput) << entry.name;
        if (entry.gpuOutput) {
            // Frames that are already on the card need no uploader.
            EXPECT_FALSE(engine.m_frameUploader) << entry.name;
        }

        // A surface only stays on the card with GPU output; otherwise it is left to the transfer.
        const SafeFrame surface = MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12);
        EXPECT_EQ(static_cast<bool>(engine.ConvertHardwareFrame(surface)), entry.gpuOutput) << entry.name;
        // The converter is made by the conversion call and not by ApplySettings, so the rows
        // without GPU output must leave the count at zero.
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, entry.gpuOutput ? 1u : 0u) << entry.name;
    }
}

TEST_F(D11Engine, ConverterIsMadeOnceAndAgainAfterFlush)
{
    const auto engine = OpenOnAdapter();
    engine->ApplySettings(GpuSettings(true));
    ASSERT_TRUE(engine->m_gpuOutput);
    // Settings only allow GPU output. The converter waits for the first surface.
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 0u);

    boost::intrusive_ptr<IDataVideo> first;
    {
        // The inner scope destroys the surface while the converted frame lives on, so the checks
        // below would expose a frame that depended on it.
        const SafeFrame surface = MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12);
        first = engine->ConvertHardwareFrame(surface);
    }
    // The frame holds its own references once the decoder's surface is gone.
    ASSERT_NO_FATAL_FAILURE(ExpectOnCardFrame(first, "D3D11"));
    EXPECT_EQ(first->GetAVFrame()->format, AV_PIX_FMT_D3D11);
    EXPECT_NE(first->GetAVFrame()->buf[0], nullptr);

    // The same converter serves a second surface: one made, two frames converted. The returned
    // frame is a temporary and is gone after this statement.
    EXPECT_TRUE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 1u);
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().framesConverted, 2u);

    engine->Flush();
    EXPECT_FALSE(engine->m_converter);
    EXPECT_TRUE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));
    // The counter never goes down: one converter before the flush and one after it make two,
    // whichever of them is still alive.
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 2u);

    // Settings that end GPU output release the converter.
    engine->ApplySettings(GpuSettings(false));
    EXPECT_FALSE(engine->m_converter);
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveConverters, 1u) << "the first frame keeps its converter";
    // Two were made. The second went with the settings, and the first lived on only through this
    // frame, so the live count drops from 1 to 0.
    first.reset();
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveConverters, 0u);
}

TEST_F(D11Engine, OnlyProgressiveD3D11SurfacesGoToTheConverter)
{
    const auto engine = OpenOnAdapter();
    engine->ApplySettings(GpuSettings(true));
    // A plain system memory frame, then a surface of another hardware type, then a D3D11 surface
    // without its frames context: each must give null without a converter being made.
    SafeFrame software;
    software->format = AV_PIX_FMT_NV12;
    EXPECT_FALSE(engine->ConvertHardwareFrame(software));
    EXPECT_FALSE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12)));
    SafeFrame withoutFrames = MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12);
    // This also sets the pointer to null, so the frame keeps its D3D11 format but no longer has a
    // frames context.
    av_buffer_unref(&withoutFrames->hw_frames_ctx);
    EXPECT_FALSE(engine->ConvertHardwareFrame(withoutFrames));
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 0u);
}

// After a re-open that failed following a fall-back, GPU output can still be on while the
// hardware context is gone: no converter is built from nothing.
TEST_F(D11Engine, NoConverterWithoutHardwareContext)
{
    const auto engine = OpenOnAdapter();
    engine->ApplySettings(GpuSettings(true));
    // Puts the engine into that state by hand, with no failing second Open needed.
    engine->m_hardwareContext.reset();
    // Without this the test would prove nothing, since with GPU output off the surface is turned
    // down anyway.
    ASSERT_TRUE(engine->m_gpuOutput);
    EXPECT_FALSE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 0u);
}

// The negotiation chose a surface: the decoder format is the frames context's software format.
TEST_F(D11Engine, NegotiatedSurfaceGivesTheFramesSoftwareFormat)
{
    const auto engine = OpenOnAdapter();
    // P010LE is chosen because opening this stream gives NV12, so the value checked below can only
    // come from the frames context. The codec context owns the new reference.
    engine->m_context->hw_frames_ctx = FF::StandIns::CreateStandInFramesContext(AV_PIX_FMT_D3D11, AV_PIX_FMT_P010LE);
    EXPECT_TRUE(engine->SelectOutputFormat(true));
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_P010LE);
    // No settings have been applied yet, so a negotiated surface alone does not keep frames on the
    // card.
    EXPECT_FALSE(engine->m_gpuOutput);
    EXPECT_NE(engine->m_outputPixelFormat, PixFmt::GPUSurface);

    engine->ApplySettings(GpuSettings(true));
    EXPECT_TRUE(engine->SelectOutputFormat(true));
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_P010LE);
    // The two formats now differ on purpose: the decoder format names the layout of the surface's
    // data, and the output format says that frames stay on the card.
    EXPECT_EQ(engine->m_outputPixelFormat, PixFmt::GPUSurface);
}

// A frame that missed the hand-over (flagged interlaced, or refused by the converter) comes back
// to system memory while the output format is the card's: it goes out in its transfer format.
TEST_F(D11Engine, TransferredFrameUnderGpuOutputIsDeliveredInItsTransferFormat)
{
    const auto engine = OpenOnAdapter();
    engine->ApplySettings(GpuSettings(true));
    ASSERT_EQ(engine->m_outputPixelFormat, PixFmt::GPUSurface);

    // Swapped in after the engine has been opened, so only the conversion fails. No decoder entry
    // is needed because codec and profile are not looked up again.
    DX11::StandIns::D3D11Simulation refusing;
    refusing.adapters.push_back({kAdapterLuid, kAdapterName, true, true});
    refusing.conversionFails = true;
    DX11::StandIns::SetD3D11Simulation(refusing);
    // A converter that refuses gives null instead of an exception, which lets the caller fall back
    // to the transfer.
    EXPECT_FALSE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));

    SafeFrame transferred;
    // A fatal failure inside the helper returns only from the helper. The wrapper also stops this
    // test, so an empty frame is not used below.
    ASSERT_NO_FATAL_FAILURE(AllocateTransferredFrame(transferred));
    const auto out = engine->ConvertFrame(*transferred.Get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetAVFrame()->format, AV_PIX_FMT_NV12);
    // Equal data pointers show that the output shares the transferred frame's buffer.
    EXPECT_EQ(out->GetAVFrame()->data[0], transferred->data[0]) << "wrapped, not copied";
}

TEST_F(D11Engine, DestructionReleasesConverterAndHardwareContext)
{
    {
        const auto engine = OpenOnAdapter();
        engine->ApplySettings(GpuSettings(true));
        // The returned frame is a temporary and dies here, so the live converter counted below is
        // held by the engine alone and must go with it.
        EXPECT_TRUE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveContexts, 1u);
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveConverters, 1u);
    }
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveContexts, 0u);
    EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveConverters, 0u);
    EXPECT_EQ(FF::StandIns::LiveSimulatedDeviceCount(), 0u);
}

} // namespace
