/*
 * Runs the NVDEC engine against a simulated card and simulated FFmpeg devices, from the checks at
 * opening to the delivery of frames. A test first describes the card with SimulateNvidia, then
 * opens an engine, and where GPU output matters applies settings, since that is when the engine
 * decides whether frames stay on the card. Later tests hand it surfaces and look at what comes
 * out. Loops over a table reset the simulation for each row, so that counters, devices and card
 * limits do not carry over.
 */
#include "Codecs/HardwareTestSupport.h"

#include <Korvel/Exceptions/DecoderUnavailableException.h>

#include <fmt/format.h>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

using Nvidia::StandIns::GetNvidiaCounters;

// Bounds in the order minimum width, maximum width, minimum height, maximum height. The 320x240
// test frame lies well inside, so tests using these limits fail or pass for other reasons.
constexpr Conf::FrameRestriction kWide{16, 4096, 16, 4096};

class NVDECEngine : public HardwareSimulationTest {
protected:
    // The message of the failure to open; its throw site must be in throwingFile.
    std::string OpenFailure(const boost::intrusive_ptr<Conf::IFormatCodecVideo>& format,
                            const std::string& throwingFile = kNVDECSourceFile)
    {
        InspectableNVDEC engine(DefaultEffects());
        const ThrowSite site = ThrowSiteOf<DecoderUnavailableException>(
            [&] { engine.Open(format, {ImplNames::NVDEC, ImplNames::FFMPEG}); });
        // A description equal to the default one means that nothing was thrown, so there is no
        // source file to compare. Tests expecting success therefore compare the result with
        // "<nothing thrown>".
        if (site.description != ThrowSite().description) {
            EXPECT_EQ(site.file, throwingFile) << site.description;
        }
        return site.description;
    }

    // Sets up the card and opens an h264 engine on it. The stream's format has to be among
    // cardFormats, or Open throws. The open result is checked with EXPECT because the fatal ASSERT
    // macros cannot be used in a function that returns a value.
    std::unique_ptr<InspectableNVDEC> OpenOnCard(PixFmt format = PixFmt::YUV420P,
                                                 std::vector<PixFmt> cardFormats = {PixFmt::YUV420P},
                                                 bool interlaced = false, const std::string& implName = ImplNames::NVDEC)
    {
        SimulateNvidia("h264", kWide, std::move(cardFormats));
        auto engine = std::make_unique<InspectableNVDEC>(DefaultEffects());
        auto video = BlankVideoFormat("h264", format);
        video->SetInterlaceFlag(interlaced);
        EXPECT_TRUE(engine->Open(video, {implName, ImplNames::FFMPEG}));
        return engine;
    }
};

TEST_F(NVDECEngine, DefaultMachineHasNoRestrictionForTheCodec)
{
    EXPECT_EQ(OpenFailure(BlankVideoFormat("h264", PixFmt::YUV420P)), "Can't get NVDEC frame restriction for h264");
    // The refusal comes before any device is created.
    EXPECT_TRUE(FF::StandIns::SimulatedDevicesCreated().empty());
}

// The frame is 320x240; limits include their bounds.
TEST_F(NVDECEngine, FrameSizeLimitsAreInclusive)
{
    // Each bound is tried at the frame's own size and one step beyond it: a maximum width of 320
    // accepts the frame, 319 refuses it. Four zeros mean that the card reports no limits, while
    // {0, 320, 0, 240} is a real restriction whose minimums happen to be zero.
    const struct {
        Conf::FrameRestriction restriction;
        bool accepted;
    } cases[] = {
        {{0, 0, 0, 0}, false},         {{320, 320, 240, 240}, true},  {{16, 320, 240, 4096}, true},
        {{321, 4096, 16, 4096}, false}, {{16, 319, 16, 4096}, false},  {{16, 4096, 241, 4096}, false},
        {{16, 4096, 16, 239}, false},   {{0, 320, 0, 240}, true},
    };
    for (const auto& entry : cases) {
        ResetHardwareSimulation();
        SimulateNvidia("h264", entry.restriction);
        const auto& r = entry.restriction;
        const std::string name = fmt::format("{}..{} x {}..{}", r.minWidth, r.maxWidth, r.minHeight, r.maxHeight);
        // The OR of the four bounds is zero only when all of them are zero. That row expects the
        // same message as a codec the card does not know, not the one about the resolution.
        const std::string expected =
            entry.accepted ? "<nothing thrown>"
            : (r.minWidth | r.maxWidth | r.minHeight | r.maxHeight) == 0
                ? "Can't get NVDEC frame restriction for h264"
                : "Can't create NVDEC decoder due to frame restriction for h264: resolution unsupported: 320x240";
        EXPECT_EQ(OpenFailure(BlankVideoFormat("h264", PixFmt::YUV420P)), expected) << name;
    }
}

// The hardware implementation gives the decoder an even height: 241 is tested as 240.
TEST_F(NVDECEngine, OddHeightIsTestedReducedByOne)
{
    // The maximum height is exactly 240, so a height of 241 taken as it stands would be refused.
    // Opening without an exception shows that the reduced height was compared.
    SimulateNvidia("h264", {16, 4096, 16, 240});
    EXPECT_EQ(OpenFailure(BlankVideoFormat("h264", PixFmt::YUV420P, 100, 320, 241)), "<nothing thrown>");
}

TEST_F(NVDECEngine, PixelFormatMustBeAmongTheCardsFormats)
{
    // The match is exact: a card listing yuv420p does not accept its 10-bit variant, though the
    // chroma layout is the same. A stream without a pixel format is refused too and appears as
    // "none" in the message.
    const struct {
        PixFmt stream;
        const char* message;
    } cases[] = {
        {PixFmt::YUV420P, "<nothing thrown>"},
        {PixFmt::YUV422P, "Can't create NVDEC decoder for h264: unsupported pixel format: yuv422p"},
        {PixFmt::YUV420P10, "Can't create NVDEC decoder for h264: unsupported pixel format: yuv420p10le"},
        {PixFmt::None, "Can't create NVDEC decoder for h264: unsupported pixel format: none"},
    };
    for (const auto& entry : cases) {
        ResetHardwareSimulation();
        SimulateNvidia("h264", kWide, {PixFmt::YUV420P, PixFmt::NV12});
        EXPECT_EQ(OpenFailure(BlankVideoFormat("h264", entry.stream)), entry.message)
            << static_cast<int>(entry.stream);
    }
}

TEST_F(NVDECEngine, DeviceTextIsTheCudaDeviceNumber)
{
    // The number goes into the device text unchanged, even when negative: -1 becomes "-1".
    for (const std::int32_t number : {-1, 0, 3}) {
        ResetHardwareSimulation();
        SimulateNvidia("h264", kWide, {PixFmt::YUV420P}, true, number);
        InspectableNVDEC engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(BlankVideoFormat("h264", PixFmt::YUV420P), {ImplNames::NVDEC}));
        const auto device = FF::StandIns::FindSimulatedDevice(engine.m_context->hw_device_ctx);
        // Fatal, because the lines below read the optional's value.
        ASSERT_TRUE(device.has_value()) << number;
        EXPECT_EQ(device->type, AV_HWDEVICE_TYPE_CUDA);
        EXPECT_EQ(device->device, std::to_string(number));
    }
}

// The card's limits allow the stream but there is no CUDA device to decode on: the wrapper's
// failure reaches the caller as DecoderUnavailableException, so the host can try another one.
TEST_F(NVDECEngine, MissingCudaDeviceIsDecoderUnavailable)
{
    SimulateNvidia("h264", kWide);
    // Removes the simulated CUDA device but keeps the card's limits, so opening passes the
    // restriction and format checks and fails only when the device is created.
    FF::StandIns::ResetSimulatedDevices();
    // This exception starts in the buffer wrapper and not in the engine's own source, hence the
    // different file to look for.
    EXPECT_EQ(OpenFailure(BlankVideoFormat("h264", PixFmt::YUV420P), "FF/SafeBuffer"),
              "Can't create cuda hardware device '0': no such device on this machine");
}

TEST_F(NVDECEngine, OtherImplementationMakesNoChecksAndNoDevice)
{
    // No card is described here, so opening under the NVDEC name would throw for lack of a frame
    // restriction. Success under the FFMPEG name shows that the checks are skipped, and the
    // decoder keeps the stream's own pixel format.
    InspectableNVDEC engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(BlankVideoFormat("h264", PixFmt::YUV420P), {ImplNames::FFMPEG}));
    EXPECT_EQ(engine.m_context->hw_device_ctx, nullptr);
    EXPECT_EQ(engine.m_decoderPixelFormat, AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(FF::StandIns::SimulatedDevicesCreated().empty());
}

TEST_F(NVDECEngine, TransferFormatByDepthAndChromaLayout)
{
    // A 4:4:4 YUV format keeps its layout only if the card supports it: 8 bits stay YUV444P, while
    // 10 and 12 bits both use YUV444P16LE. Everything else goes by depth alone: 8 bits give NV12,
    // 10 give P010LE and 12 give P016LE. So 4:2:2 loses chroma resolution in the transfer, and the
    // RGB formats take the same route even on a 4:4:4 card.
    const struct {
        AVPixelFormat decoder;
        bool card444;
        AVPixelFormat transfer;
    } table[] = {
        {AV_PIX_FMT_YUV444P, true, AV_PIX_FMT_YUV444P},          {AV_PIX_FMT_YUV444P, false, AV_PIX_FMT_NV12},
        {AV_PIX_FMT_YUV444P10LE, true, AV_PIX_FMT_YUV444P16LE},  {AV_PIX_FMT_YUV444P10LE, false, AV_PIX_FMT_P010LE},
        {AV_PIX_FMT_YUV444P12LE, true, AV_PIX_FMT_YUV444P16LE},  {AV_PIX_FMT_YUV444P12LE, false, AV_PIX_FMT_P016LE},
        {AV_PIX_FMT_YUV420P, true, AV_PIX_FMT_NV12},             {AV_PIX_FMT_YUV420P10LE, true, AV_PIX_FMT_P010LE},
        {AV_PIX_FMT_YUV420P12LE, true, AV_PIX_FMT_P016LE},       {AV_PIX_FMT_YUV422P10LE, true, AV_PIX_FMT_P010LE},
        {AV_PIX_FMT_RGB24, true, AV_PIX_FMT_NV12},               {AV_PIX_FMT_GBRP10LE, true, AV_PIX_FMT_P010LE},
    };
    for (const auto& entry : table) {
        ResetHardwareSimulation();
        // Whether YUV444P is in the card's list is what separates the two halves of the table.
        SimulateNvidia("hevc", kWide,
                       entry.card444 ? std::vector<PixFmt>{PixFmt::YUV420P, PixFmt::YUV444P}
                                     : std::vector<PixFmt>{PixFmt::YUV420P, PixFmt::NV12, PixFmt::P010});
        // The engine is not opened: the query works from the codec name, the decoder format and
        // the simulated card.
        const InspectableNVDEC engine(DefaultEffects());
        EXPECT_EQ(engine.GetCudaSwPixelFormat("hevc", entry.decoder), entry.transfer)
            << av_get_pix_fmt_name(entry.decoder) << (entry.card444 ? " on a 4:4:4 card" : "");
    }
}

// No descriptor (no format) is not 4:4:4 and has no depth; 16 bits is no NVDEC depth.
TEST_F(NVDECEngine, UnknownDepthCannotBeTransferred)
{
    SimulateNvidia("hevc", kWide, {PixFmt::YUV444P});
    const InspectableNVDEC engine(DefaultEffects());
    // A 12-bit stream travels in the 16-bit P016LE, yet a stream with a real depth of 16 is
    // refused and not squeezed into that format.
    for (const AVPixelFormat format : {AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_GRAY16LE}) {
        const ThrowSite site = ThrowSiteOf<DecoderException>([&] { engine.GetCudaSwPixelFormat("hevc", format); });
        EXPECT_EQ(site.description, "Can't determine NVDEC pixel format") << format;
        EXPECT_EQ(site.file, kNVDECSourceFile) << format;
    }
}

// The conditions are tested in order: the interop is asked only when all others hold.
TEST_F(NVDECEngine, GpuOutputNeedsEveryConditionInTurn)
{
    // The first row meets every condition and each later row breaks one. interopAsked shows where
    // the decision stopped: it is false when an earlier condition already failed, and true in the
    // last row, where the interop itself says no.
    const struct {
        const char* name;
        std::string implName;
        bool applySettings;
        bool gpuAllowed;
        bool stream444;
        bool interlaced;
        bool oglCompatible;
        bool interopAsked;
        bool gpuOutput;
    } cases[] = {
        {"all hold", ImplNames::NVDEC, true, true, false, false, true, true, true},
        {"no hardware device", ImplNames::FFMPEG, true, true, false, false, true, false, false},
        {"no settings", ImplNames::NVDEC, false, true, false, false, true, false, false},
        {"GPU frames forbidden", ImplNames::NVDEC, true, false, false, false, true, false, false},
        {"4:4:4 transfer format", ImplNames::NVDEC, true, true, true, false, true, false, false},
        {"interlaced input", ImplNames::NVDEC, true, true, false, true, true, false, false},
        {"no CUDA-OpenGL interop", ImplNames::NVDEC, true, true, false, false, false, true, false},
    };
    for (const auto& entry : cases) {
        ResetHardwareSimulation();
        const PixFmt stream = entry.stream444 ? PixFmt::YUV444P : PixFmt::YUV420P;
        // The card lists just the stream's own format. For the 4:4:4 row this makes the transfer
        // format 4:4:4 as well, which is the condition that row has to break.
        SimulateNvidia("h264", kWide, {stream}, entry.oglCompatible);
        InspectableNVDEC engine(DefaultEffects());
        auto format = BlankVideoFormat("h264", stream);
        format->SetInterlaceFlag(entry.interlaced);
        ASSERT_TRUE(engine.Open(format, {entry.implName})) << entry.name;
        const std::size_t checksAtOpen = GetNvidiaCounters().compatibilityChecks;
        EXPECT_EQ(checksAtOpen, 0u) << entry.name << ": no settings at opening";
        if (entry.applySettings) {
            // The decision falls here and not in Open, so the row without settings stays on system
            // memory although its card would allow GPU output.
            engine.ApplySettings(GpuSettings(entry.gpuAllowed));
        }
        EXPECT_EQ(GetNvidiaCounters().compatibilityChecks, entry.interopAsked ? 1u : 0u) << entry.name;
        EXPECT_EQ(engine.m_gpuOutput, entry.gpuOutput) << entry.name;
        EXPECT_EQ(engine.m_outputPixelFormat == PixFmt::GPUSurface, entry.gpuOutput) << entry.name;
        if (entry.gpuOutput) {
            // Frames already on the card need no uploader.
            EXPECT_FALSE(engine.m_frameUploader) << entry.name;
        }
        // Every row offers the same valid CUDA surface, so an empty result comes from the engine's
        // decision and not from the frame.
        const SafeFrame surface = MakeSurface(AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12);
        EXPECT_EQ(static_cast<bool>(engine.ConvertHardwareFrame(surface)), entry.gpuOutput) << entry.name;
    }
}

TEST_F(NVDECEngine, OnlyCudaSurfacesAreHandedOver)
{
    const auto engine = OpenOnCard();
    engine->ApplySettings(GpuSettings(true));
    ASSERT_TRUE(engine->m_gpuOutput);

    boost::intrusive_ptr<IDataVideo> out;
    {
        const SafeFrame surface = MakeSurface(AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12);
        // The local surface is released at the end of this block, before the result is examined,
        // so the delivered frame has to stay valid without it.
        out = engine->ConvertHardwareFrame(surface);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOnCardFrame(out, "CUDA"));

    // Two surfaces that must be refused even with GPU output on: one of another hardware type,
    // then a CUDA one without its frames context.
    EXPECT_FALSE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12)));
    SafeFrame withoutFrames = MakeSurface(AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12);
    // Unreferencing also sets the pointer to null, which leaves a frame marked as CUDA but without
    // a description of its surface pool.
    av_buffer_unref(&withoutFrames->hw_frames_ctx);
    EXPECT_FALSE(engine->ConvertHardwareFrame(withoutFrames));
    // Only the first surface was counted, so the two refusals did not end in a hand-over.
    EXPECT_EQ(GetNvidiaCounters().framesHandedOver, 1u);
}

TEST_F(NVDECEngine, NegotiatedSurfaceGivesTheFramesSoftwareFormat)
{
    const auto engine = OpenOnCard();
    engine->ApplySettings(GpuSettings(true));
    // Puts a frames context on the codec context as if the decoder had negotiated one. Its
    // software format, P010LE, then replaces the yuv420p with which the stream was opened.
    engine->m_context->hw_frames_ctx = FF::StandIns::CreateStandInFramesContext(AV_PIX_FMT_CUDA, AV_PIX_FMT_P010LE);
    EXPECT_TRUE(engine->SelectOutputFormat(true));
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_P010LE);
    EXPECT_EQ(engine->m_outputPixelFormat, PixFmt::GPUSurface);

    // A 4:4:4 software format never stays on the card.
    av_buffer_unref(&engine->m_context->hw_frames_ctx);
    // The previous reference is dropped before this assignment, since overwriting the pointer
    // would leak it.
    engine->m_context->hw_frames_ctx = FF::StandIns::CreateStandInFramesContext(AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV444P);
    // The result is still true although GPU output is switched off: it does not tell where the
    // frames will live, so m_gpuOutput is checked separately.
    EXPECT_TRUE(engine->SelectOutputFormat(true));
    EXPECT_EQ(engine->m_decoderPixelFormat, AV_PIX_FMT_YUV444P);
    EXPECT_FALSE(engine->m_gpuOutput);
    EXPECT_NE(engine->m_outputPixelFormat, PixFmt::GPUSurface);
}

// A frame the interop refused comes back to system memory while the output format is the
// card's: it goes out in its transfer format.
TEST_F(NVDECEngine, RefusedHandOverIsDeliveredInItsTransferFormat)
{
    const auto engine = OpenOnCard();
    engine->ApplySettings(GpuSettings(true));
    // Installed only after the settings were applied, so the engine has already chosen GPU output
    // when the hand-over fails. The other values match the card it was opened on, leaving the
    // refusal as the one difference.
    Nvidia::StandIns::NvidiaSimulation refusing;
    refusing.cudaDevice = 0;
    refusing.codecs["h264"] = {kWide, {PixFmt::YUV420P}};
    refusing.oglCompatible = true;
    refusing.handOverFails = true;
    Nvidia::StandIns::SetNvidiaSimulation(refusing);
    EXPECT_FALSE(engine->ConvertHardwareFrame(MakeSurface(AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12)));

    SafeFrame transferred;
    ASSERT_NO_FATAL_FAILURE(AllocateTransferredFrame(transferred));
    // The output format is still GPUSurface at this point, which a frame in system memory cannot
    // have. The frame therefore keeps the NV12 it was transferred in.
    const auto out = engine->ConvertFrame(*transferred.Get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetAVFrame()->format, AV_PIX_FMT_NV12);
}

} // namespace
