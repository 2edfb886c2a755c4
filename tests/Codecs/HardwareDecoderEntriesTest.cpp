/*
 * Drives the DirectX and Nvidia decoder entry functions against simulated platform libraries. A
 * typical test loops over a table of two cases: it resets the simulation, lets the case set up its
 * hardware, opens a fixture file, calls the entry and checks the resulting stream's name, frames,
 * log or error. Decoding the same file in software supplies the expected frames. The effect
 * factory's reference count tells whether an engine is still alive, because a living engine holds
 * one reference to it.
 */
#include "Codecs/HardwareTestSupport.h"
#include "Support/FakeDecodedStream.h"
#include "Support/FakeRawStream.h"

#include <Proc/Codecs/CodecBase/StreamDecoderVideo.h>
#include <Proc/Codecs/Quodrin/HardwareDecoderEntries.h>

#include <Korvel/Exceptions/DecoderUnavailableException.h>
#include <Korvel/Media/OnCardVideoFrame.h>
#include <Korvel/Proc/DecoderGridVideoStandIn.h>

#include <stdexcept>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

using Entry = boost::intrusive_ptr<IStreamVideo> (*)(const boost::intrusive_ptr<IStreamRaw>&,
                                                     const boost::intrusive_ptr<const IEffectFactory>&,
                                                     const std::vector<std::string>&);

// One frame reduced to what two decoders must agree on. The defaulted comparison covers all three
// fields, so equal pictures with shifted times still differ.
struct DecodedItem {
    std::int64_t time;
    std::int64_t duration;
    std::string md5;
    bool operator==(const DecodedItem&) const = default;
};

// A null frame marks the end. The stream is used up afterwards, so a second pass needs a newly
// opened one.
std::vector<DecodedItem> ReadAll(IStreamVideo& stream)
{
    std::vector<DecodedItem> items;
    while (const auto frame = stream.Read()) {
        items.push_back({frame->GetTimeStamp(), frame->GetDuration(), PictureMd5(*frame->GetAVFrame())});
    }
    return items;
}

// Reference result for the hardware runs. It opens the file itself, because the source given to
// the entry has already been read to its end.
std::vector<DecodedItem> SoftwareDecode(const std::string& path)
{
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    std::unique_ptr<DecoderInternalVideo> engine = std::make_unique<DecoderFFMPEGVideo>(DefaultEffects());
    const auto stream = StreamDecoderVideo::Create(source, engine, {ImplNames::FFMPEG});
    return ReadAll(*stream);
}

// What each entry needs from the simulation for one fixture, and its engine.
struct HardwareCase {
    const char* name;
    Entry entry;
    std::string implName;
    const char* file;
    std::string codecId;
    // Has to run after ResetHardwareSimulation, which would otherwise wipe what it sets up.
    std::function<void()> simulate;
    // Gives false for a null engine too, since dynamic_cast of a null pointer is null.
    std::function<bool(const DecoderInternalVideo*)> isItsEngine;
};

std::vector<HardwareCase> Cases()
{
    return {
        {"DirectX", &CreateDirectXDecoder, ImplNames::DIRECTX, "h264_bframes.mp4", "h264",
         [] { SimulateD3D11("h264", 100); },
         [](const DecoderInternalVideo* engine) { return dynamic_cast<const DecoderD11*>(engine) != nullptr; }},
        {"Nvidia", &CreateNvidiaDecoder, ImplNames::NVDEC, "hevc_open_gop.mkv", "hevc",
         [] { SimulateNvidia("hevc", {16, 4096, 16, 4096}); },
         [](const DecoderInternalVideo* engine) { return dynamic_cast<const DecoderNVDEC*>(engine) != nullptr; }},
    };
}

class HardwareEntries : public HardwareSimulationTest {
protected:
    void TearDown() override
    {
        // The grid test's maker captures locals by reference, so it must be gone before another
        // test could call it. TearDown also runs when a failed ASSERT has left the test early.
        StandIns::SetGridWrapperMaker(nullptr);
        HardwareSimulationTest::TearDown();
    }

    // GoogleTest builds a new fixture object for each test, so reference counts taken from this
    // factory are not disturbed by other tests.
    boost::intrusive_ptr<StandIns::EffectFactory> m_effects = DefaultEffects();
};

// The device offers no surface the decoder proposes (nothing is compiled in): the first packet
// runs the negotiation, drops the device, warns once and decodes in software from then on.
TEST_F(HardwareEntries, FallBackToFFmpegDecodesAsSoftware)
{
    for (const auto& hardware : Cases()) {
        ResetHardwareSimulation();
        hardware.simulate();
        const std::string path = DataPath(hardware.file);
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        // The list gives the implementations in order of preference: the hardware first, FFmpeg as
        // what to fall back to.
        const auto stream = hardware.entry(source, m_effects, {hardware.implName, ImplNames::FFMPEG});
        ASSERT_TRUE(stream) << hardware.name;
        const auto decoder = boost::dynamic_pointer_cast<IStreamVideoDecoder>(stream);
        ASSERT_TRUE(decoder) << hardware.name;
        // Nothing has been read yet, so the stream still goes by the hardware name and keeps its
        // device.
        EXPECT_EQ(decoder->GetImplName(), hardware.implName) << hardware.name;
        EXPECT_EQ(FF::StandIns::LiveSimulatedDeviceCount(), 1u) << hardware.name;

        std::vector<DecodedItem> items;
        std::vector<std::string> warnings;
        {
            // Captures only while the frames are read, so warnings from opening the file or from
            // the software reference run are not counted. The messages are copied out because the
            // sink ends with this block.
            const CapturedLog log(google::GLOG_WARNING);
            items = ReadAll(*stream);
            warnings = log.Messages();
        }
        ASSERT_EQ(warnings.size(), 1u) << hardware.name;
        EXPECT_EQ(warnings[0], fmt::format("Can't use '{}' implementation of decoder for '{}' codec with '320x240' "
                                           "resolution. 'FFmpeg' implementation will be used",
                                           hardware.implName, hardware.codecId))
            << hardware.name;
        EXPECT_EQ(decoder->GetImplName(), ImplNames::FFMPEG) << hardware.name;
        // The stream is still alive here, so the device was released by the fallback and not by
        // the stream's destruction.
        EXPECT_EQ(FF::StandIns::LiveSimulatedDeviceCount(), 0u) << hardware.name;
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().liveContexts, 0u) << hardware.name;

        const std::vector<DecodedItem> software = SoftwareDecode(path);
        // Without this, two empty lists would compare equal and the test would pass with nothing
        // decoded.
        ASSERT_FALSE(software.empty());
        EXPECT_EQ(items, software) << hardware.name;
    }
}

// GPU output shows in the output format between the settings and the first packet; the
// negotiation then drops the device and the frames come from system memory.
TEST_F(HardwareEntries, GpuOutputLastsUntilTheNegotiationDropsTheDevice)
{
    for (const auto& hardware : Cases()) {
        ResetHardwareSimulation();
        hardware.simulate();
        const auto source = Media::FileRawStream::Open(DataPath(hardware.file), AVMEDIA_TYPE_VIDEO);
        const auto stream = boost::dynamic_pointer_cast<IStreamVideoDecoder>(
            hardware.entry(source, m_effects, {hardware.implName, ImplNames::FFMPEG}));
        ASSERT_TRUE(stream) << hardware.name;
        // Surfaces on the card have to be allowed by settings; until then the announced format is
        // an ordinary one.
        EXPECT_NE(stream->GetOutputFormat()->GetPixelFormat(), PixFmt::GPUSurface) << hardware.name;
        stream->ApplySettings(GpuSettings(true));
        EXPECT_EQ(stream->GetOutputFormat()->GetPixelFormat(), PixFmt::GPUSurface) << hardware.name;

        const auto first = stream->Read();
        ASSERT_TRUE(first) << hardware.name;
        // A null cast result means that the frame is not one kept on the card. The counters below
        // confirm that no converter was made and no frame handed over on the way.
        EXPECT_EQ(dynamic_cast<const Media::StandIns::IOnCardVideoFrame*>(first.get()), nullptr) << hardware.name;
        EXPECT_NE(stream->GetOutputFormat()->GetPixelFormat(), PixFmt::GPUSurface) << hardware.name;
        EXPECT_EQ(stream->GetImplName(), ImplNames::FFMPEG) << hardware.name;
        EXPECT_EQ(DX11::StandIns::GetD3D11Counters().convertersMade, 0u) << hardware.name;
        EXPECT_EQ(Nvidia::StandIns::GetNvidiaCounters().framesHandedOver, 0u) << hardware.name;
    }
}

TEST_F(HardwareEntries, WithoutFFmpegTheFirstReadFails)
{
    for (const auto& hardware : Cases()) {
        ResetHardwareSimulation();
        hardware.simulate();
        const auto source = Media::FileRawStream::Open(DataPath(hardware.file), AVMEDIA_TYPE_VIDEO);
        // With the hardware name alone there is nothing to fall back to. Creation still succeeds,
        // because the negotiation that fails waits for the first packet.
        const auto stream = hardware.entry(source, m_effects, {hardware.implName});
        ASSERT_TRUE(stream) << hardware.name;
        // DescriptionOf catches just the named exception type. Another type escapes and fails the
        // test, and a call that throws nothing yields "<nothing thrown>".
        EXPECT_EQ(DescriptionOf<DecoderException>([&] { stream->Read(); }),
                  fmt::format("Can't create '{}' implementation of video decoder", hardware.implName))
            << hardware.name;
    }
}

// On a machine without the hardware the entry itself fails, and its engine is deleted.
TEST_F(HardwareEntries, DefaultSimulationIsAMachineWithoutTheHardware)
{
    // Baseline for the check at the end: an engine left behind would keep its reference and the
    // count would stay higher.
    const unsigned long references = m_effects->GetRefCount();
    const auto h264 = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(DescriptionOf<DecoderException>([&] {
                  CreateDirectXDecoder(h264, m_effects, {ImplNames::DIRECTX, ImplNames::FFMPEG});
              }),
              "Codec or profile not supported by DirectX decoder");
    // The two entries report missing hardware with different exception types, so the type is part
    // of what is checked.
    EXPECT_EQ(DescriptionOf<DecoderUnavailableException>([&] {
                  CreateNvidiaDecoder(h264, m_effects, {ImplNames::NVDEC, ImplNames::FFMPEG});
              }),
              "Can't get NVDEC frame restriction for h264");
    EXPECT_EQ(m_effects->GetRefCount(), references);
}

TEST_F(HardwareEntries, RefusedRawStreamsDeleteTheEngine)
{
    const unsigned long references = m_effects->GetRefCount();
    // No hardware is simulated in this test, yet the message is about the media type, so that
    // refusal does not depend on the hardware being there.
    const auto audio = Media::FileRawStream::Open(DataPath("aac_lc_stereo_44100.m4a"), AVMEDIA_TYPE_AUDIO);
    for (const auto& hardware : Cases()) {
        EXPECT_EQ(DescriptionOf<DecoderException>([&] { hardware.entry(audio, m_effects, {hardware.implName}); }),
                  "Media type of input stream is incompatible with video decoder.")
            << hardware.name;
        EXPECT_EQ(m_effects->GetRefCount(), references) << hardware.name;
        // A null stream is reported as std::invalid_argument, not as a DecoderException.
        EXPECT_THROW(hardware.entry(nullptr, m_effects, {hardware.implName}), std::invalid_argument) << hardware.name;
        EXPECT_EQ(m_effects->GetRefCount(), references) << hardware.name;
    }
}

TEST_F(HardwareEntries, NonGridStreamRunsUnderTheFirstName)
{
    for (const auto& hardware : Cases()) {
        ResetHardwareSimulation();
        hardware.simulate();
        const auto source = Media::FileRawStream::Open(DataPath(hardware.file), AVMEDIA_TYPE_VIDEO);
        // LIBHEIF is listed second, but the format has no grid, so the stream takes the hardware
        // name at the head of the list.
        const auto stream = boost::dynamic_pointer_cast<IStreamVideoDecoder>(
            hardware.entry(source, m_effects, {hardware.implName, ImplNames::LIBHEIF}));
        ASSERT_TRUE(stream) << hardware.name;
        EXPECT_EQ(stream->GetImplName(), hardware.implName) << hardware.name;
    }
}

// A grid format goes to the grid-decoder library with the entry's engine, which it may take or
// leave; a left engine is deleted. The entry returns the library's stream.
TEST_F(HardwareEntries, GridFormatGoesToTheGridLibrary)
{
    // Runs each case twice, once with the maker leaving the engine and once with it taking the
    // engine. No hardware is simulated, so the entry has to reach the maker without any.
    for (const bool take : {false, true}) {
        for (const auto& hardware : Cases()) {
            const unsigned long references = m_effects->GetRefCount();
            const auto raw = boost::intrusive_ptr<QuodrinTest::FakeRawStream>(new QuodrinTest::FakeRawStream);
            raw->mediaType = MediaType::Video;
            auto format = BlankVideoFormat(hardware.codecId, PixFmt::YUV420P);
            format->SetGrid(true);
            raw->format = format;

            std::unique_ptr<DecoderInternalVideo> taken;
            const boost::intrusive_ptr<IStreamVideo> gridStream(
                new QuodrinTest::FakeDecodedStream<IStreamVideo>(raw));
            bool itsEngine = false;
            std::vector<std::string> namesSeen;
            // The engine arrives as a reference to the entry's own unique_ptr: moving from it
            // takes ownership, and leaving it alone keeps ownership with the entry.
            StandIns::SetGridWrapperMaker([&](const boost::intrusive_ptr<IStreamRaw>& rawStream,
                                              std::unique_ptr<DecoderInternalVideo>& engine,
                                              const boost::intrusive_ptr<const IEffectFactory>& effects,
                                              const std::vector<std::string>& names) {
                EXPECT_EQ(rawStream.get(), raw.get());
                EXPECT_EQ(effects.get(), m_effects.get());
                // Has to come before the move below, which would leave a null pointer to inspect.
                itsEngine = hardware.isItsEngine(engine.get());
                namesSeen = names;
                if (take) {
                    taken = std::move(engine);
                }
                return gridStream;
            });
            const auto result = hardware.entry(raw, m_effects, {hardware.implName, ImplNames::FFMPEG});
            EXPECT_EQ(result.get(), gridStream.get()) << hardware.name;
            EXPECT_TRUE(itsEngine) << hardware.name;
            EXPECT_EQ(namesSeen, (std::vector<std::string>{hardware.implName, ImplNames::FFMPEG})) << hardware.name;
            EXPECT_EQ(static_cast<bool>(taken), take) << hardware.name;
            // A taken engine still holds its reference to the factory, giving references + 1. A
            // left engine is already deleted by now, giving references.
            EXPECT_EQ(m_effects->GetRefCount(), references + (take ? 1u : 0u)) << hardware.name;
            // Deleting the taken engine must bring the count back, which shows that the extra
            // reference was the engine's.
            taken.reset();
            EXPECT_EQ(m_effects->GetRefCount(), references) << hardware.name;
        }
    }
}

} // namespace
