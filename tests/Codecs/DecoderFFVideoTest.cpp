/*
 * Tests the engine directly, reading its internal state as well as its frames. The groups follow
 * its life: opening with a format and a list of permitted implementations, falling back from
 * hardware to software, applying settings, and reporting statistics. Opening picks a first output
 * format, ApplySettings may choose another and create an uploader, and decoding then delivers in
 * that format. Uploader candidates take effect only when settings are applied again after they
 * were set, hence the repeated ApplySettings calls. Errors are checked by message and, in several
 * tests, by the name of the function that threw.
 */
#include "Codecs/FFVideoTestSupport.h"

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/FF/HardwareDeviceStandIn.h>
#include <Korvel/FF/PixelFormatSelection.h>
#include <Korvel/FF/PixelFormats.h>
#include <Korvel/Proc/Settings.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

#include <boost/exception/get_error_info.hpp>

#include <glog/logging.h>

#include <mutex>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

// Runs the action and turns an exception of type E into its description, so a test can compare
// text. Other exception types pass through. The exception must carry a description, and also a
// function name when the caller asks for one, because both are dereferenced.
template <class E, class F>
std::string MessageOf(F action, std::string* function = nullptr)
{
    try {
        action();
    } catch (const E& exception) {
        if (function != nullptr) {
            *function = *boost::get_error_info<boost::throw_function>(exception);
        }
        return *boost::get_error_info<TagDescription>(exception);
    }
    // A text that matches no expected message, so an action that does not throw fails the
    // comparison.
    return "nothing thrown";
}

// Returns a clone, so a test can alter the description freely and keep it after the temporary
// source is gone.
boost::intrusive_ptr<Conf::IFormatCodecVideo> H264Format()
{
    return Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO)->GetFormatCodecVideo()->Clone();
}

// --- Opening ------------------------------------------------------------------------------

TEST(DecoderFFVideoOpenTest, InputDescriptionDecidesTheOpen)
{
    // The height is compared only when the open succeeds, so failing cases put 0 there.
    struct Case {
        const char* name;
        std::function<void(Conf::IFormatCodecVideo&)> change;
        std::string impl;
        bool opens;
        int contextHeight;
    };
    // A height of 241 is kept by software but becomes 240 under DirectX, where the odd line is
    // dropped. The rate 2^32/1 is positive as a 64-bit value, yet its low 32 bits are all zero, so
    // it truncates to 0 and is refused like a missing rate.
    const std::vector<Case> cases{
        {"plain", [](Conf::IFormatCodecVideo&) {}, ImplNames::FFMPEG, true, 240},
        {"odd height in software", [](Conf::IFormatCodecVideo& f) { f.SetSize(320, 241); }, ImplNames::FFMPEG, true,
         241},
        {"odd height in hardware", [](Conf::IFormatCodecVideo& f) { f.SetSize(320, 241); }, ImplNames::DIRECTX, true,
         240},
        {"no frame rate", [](Conf::IFormatCodecVideo& f) { f.SetFrameRate({0, 1}); }, ImplNames::FFMPEG, false, 0},
        {"rate truncating to 0", [](Conf::IFormatCodecVideo& f) { f.SetFrameRate({std::int64_t{1} << 32, 1}); },
         ImplNames::FFMPEG, false, 0},
        {"no decoder", [](Conf::IFormatCodecVideo& f) { f.SetCodecID("no-such-codec"); }, ImplNames::FFMPEG, false,
         0},
        {"unknown implementation", [](Conf::IFormatCodecVideo&) {}, ImplNames::DEFAULT, false, 0},
        {"alpha in software", [](Conf::IFormatCodecVideo& f) { f.SetAlphaFlag(true); }, ImplNames::FFMPEG, true, 240},
    };
    for (const Case& c : cases) {
        // Each case gets a new format and a new engine, so one change cannot leak into the next
        // case.
        const auto format = H264Format();
        c.change(*format);
        InspectableFFVideo engine(DefaultEffects());
        EXPECT_EQ(engine.Open(format, {c.impl}), c.opens) << c.name;
        if (c.opens) {
            EXPECT_EQ(engine.m_context->height, c.contextHeight) << c.name;
            // FFmpeg hands the format callback only the context, so this pointer is the way from
            // the static callback back to the engine.
            EXPECT_EQ(engine.m_context->opaque, &engine) << c.name;
            // The output format is already chosen at this point, before any packet has been
            // decoded.
            EXPECT_EQ(engine.m_outputPixelFormat, PixFmt::YUV420P) << c.name;
        } else {
            // A failed open leaves the blank context of the construction.
            EXPECT_EQ(engine.m_context->codec, nullptr) << c.name;
        }
    }
}

TEST(DecoderFFVideoOpenTest, AlphaRefusedByHardwareImplementations)
{
    const auto format = H264Format();
    format->SetAlphaFlag(true);
    DecoderFFMPEGVideo engine(DefaultEffects());
    std::string function;
    // Software is permitted as the second choice and could take alpha, but the engine throws for
    // the first choice instead of moving on to it.
    EXPECT_EQ(MessageOf<DecoderException>([&] { engine.Open(format, {ImplNames::NVDEC, ImplNames::FFMPEG}); },
                                          &function),
              "The 'Nvdec' decoder does not support alpha channel decoding");
    EXPECT_EQ(function, "OpenInternal");
}

TEST(DecoderFFVideoOpenTest, CallbackWithoutEngineChoosesSoftware)
{
    // A freshly allocated context has a null opaque pointer, so the callback finds no engine to
    // ask.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    // Ordered as FFmpeg would offer it, hardware first and closed by AV_PIX_FMT_NONE. The callback
    // has to skip CUDA and take the software format behind it.
    const AVPixelFormat offered[] = {AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    EXPECT_EQ(DecoderFFMPEGVideo::GetFormatCallback(context, offered), AV_PIX_FMT_YUV420P);
    avcodec_free_context(&context);
}

// --- Hardware negotiation and fall-back -------------------------------------------------------

class WarningCapture : public google::LogSink {
public:
    // Capturing lasts exactly as long as the object: the constructor registers it with the logger
    // and the destructor removes it, so no message can reach a dead sink.
    WarningCapture() { google::AddLogSink(this); }
    ~WarningCapture() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override
    {
        // Exact match, so errors and plain information do not end up in the list.
        if (severity == google::GLOG_WARNING) {
            // Messages may arrive from whichever thread logs, including decoder threads, so the
            // list is guarded on writing and on reading.
            std::lock_guard lock(m_mutex);
            // The length is passed on because the message text need not end in a zero byte.
            m_warnings.emplace_back(message, length);
        }
    }
    std::vector<std::string> Warnings() const
    {
        // A copy is returned, so the caller can compare it after the lock is released.
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }

private:
    // Mutable so that the const getter can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

// A hardware engine whose device offers surface formats the decoder does not propose (our
// FFmpeg has no hardware decoding), so negotiation fails and the device is dropped.
class StandInHardwareEngine : public InspectableFFVideo {
public:
    StandInHardwareEngine(FF::HWFramesConstraints constraints)
        : InspectableFFVideo(DefaultEffects()), m_constraints(std::move(constraints))
    {
    }
    // Called by the engine to attach a device. The context takes over the reference and releases
    // it when it is freed, so nothing is kept here but the count.
    void CreateHardwareContext(AVCodecContext* context) override
    {
        context->hw_device_ctx = FF::StandIns::CreateStandInDevice(m_constraints);
        ++m_devicesAttached;
    }
    int m_devicesAttached = 0;

private:
    FF::HWFramesConstraints m_constraints;
};

TEST(DecoderFFVideoFallbackTest, UnusableDeviceFallsBackToSoftwareWhenPermitted)
{
    const std::string path = DataPath("h264_bframes.mp4");
    const std::vector<std::string> expected = FrameMd5s(path);
    // Two kinds of unusable device are tried: one that lists formats the decoder will not propose
    // as hardware, and one that lists none. Both must end in the same fall-back.
    FF::HWFramesConstraints offersCuda;
    offersCuda.validHwFormats = {AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P};
    for (const FF::HWFramesConstraints& constraints : {offersCuda, FF::HWFramesConstraints{}}) {
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        StandInHardwareEngine engine(constraints);
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::DIRECTX, ImplNames::FFMPEG}));
        // Opening succeeds and still reports DirectX. That the device is unusable shows only when
        // the first packets are decoded.
        EXPECT_EQ(engine.GetImplName(), ImplNames::DIRECTX);
        EXPECT_NE(engine.m_context->hw_device_ctx, nullptr);

        // Created after the open and once per pass, so the list holds only what this decoding run
        // logs.
        const WarningCapture warnings;
        const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
        // The whole list is compared, so a second warning, for example one per frame, would fail
        // as well.
        EXPECT_EQ(warnings.Warnings(),
                  std::vector<std::string>{"Can't use 'DirectX' implementation of decoder for 'h264' codec with "
                                           "'320x240' resolution. 'FFmpeg' implementation will be used"});
        EXPECT_EQ(engine.GetImplName(), ImplNames::FFMPEG);
        // The count covers opening and decoding together. A device was attached at the open, and
        // the null pointer checked next shows that none remains on the final context.
        EXPECT_EQ(engine.m_devicesAttached, 2);
        EXPECT_EQ(engine.m_context->hw_device_ctx, nullptr);
        // The first packet was sent again to the software decoder: nothing is missing.
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].md5, expected[i]) << "frame " << i;
        }
    }
}

TEST(DecoderFFVideoFallbackTest, UnusableDeviceFailsWithoutSoftwarePermission)
{
    const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    FF::HWFramesConstraints constraints;
    constraints.validHwFormats = {AV_PIX_FMT_CUDA};
    StandInHardwareEngine engine(constraints);
    // Even with hardware as the only choice the open succeeds; the refusal comes from the first
    // Decode.
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::DIRECTX}));
    std::string function;
    EXPECT_EQ(MessageOf<DecoderException>([&] { engine.Decode(source->ReadPacket()); }, &function),
              "Can't create 'DirectX' implementation of video decoder");
    EXPECT_EQ(function, "DowngradeToFFImplementation");
    // A failed downgrade leaves the implementation name unchanged, so the engine does not claim to
    // be running in software.
    EXPECT_EQ(engine.GetImplName(), ImplNames::DIRECTX);
}

// --- Output format and settings ----------------------------------------------------------------

std::unique_ptr<SettingsVideoDecoder> MakeSettings(bool gpu, std::uint64_t minDepth,
                                                   Conf::ColorSpace colorOverride = {})
{
    // Without a third argument the override is a default-constructed colour space.
    auto settings = std::make_unique<SettingsVideoDecoder>();
    settings->SetGPUFrameAllowed(gpu);
    settings->SetMinColorDepth(minDepth);
    settings->SetColorSpaceOverride(colorOverride);
    return settings;
}

TEST(DecoderFFVideoSettingsTest, UploaderFollowsDepthAndPermission)
{
    struct Case {
        bool gpu;
        std::uint64_t minDepth;
        bool uploader;
    };
    // The stream is 8 bits deep. A minimum of 10 is more than it has and gives no uploader, while
    // 8 is met exactly and 0 trivially. Without permission for GPU frames, the depth makes no
    // difference.
    for (const Case& c : {Case{true, 10, false}, Case{true, 8, true}, Case{true, 0, true}, Case{false, 8, false},
                          Case{false, 0, false}}) {
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(H264Format(), {ImplNames::FFMPEG}));
        // Opening alone never creates an uploader here; it appears only once settings are applied.
        EXPECT_EQ(engine.m_frameUploader, nullptr);
        engine.ApplySettings(*MakeSettings(c.gpu, c.minDepth));
        EXPECT_EQ(engine.m_frameUploader != nullptr, c.uploader) << c.gpu << " " << c.minDepth;
        EXPECT_EQ(engine.m_outputPixelFormat, PixFmt::YUV420P);
        ASSERT_NE(engine.m_settings, nullptr);
        EXPECT_EQ(engine.m_settings->GetMinColorDepth(), c.minDepth);
    }
}

// Asks FFmpeg which entry of the list loses least from the source, giving an expectation that is
// independent of the engine's own selection.
PixFmt FFmpegsChoice(const std::vector<PixFmt>& list, AVPixelFormat source)
{
    std::vector<AVPixelFormat> ffmpeg;
    for (const PixFmt format : list) {
        ffmpeg.push_back(FF::PixelFormatToFFMPEG(format));
    }
    // The terminator is required, since the search receives no length and reads until it meets
    // this value.
    ffmpeg.push_back(AV_PIX_FMT_NONE);
    return FF::PixelFormatKorvelFromFFMPEGSafe(avcodec_find_best_pix_fmt_of_list(ffmpeg.data(), source, 1, nullptr));
}

// The uploader's candidates decide; a 4:2:2 output must be planar 4:2:2 (host value 1 is
// FFmpeg's YUYV422 as a number).
TEST(DecoderFFVideoSettingsTest, UploaderCandidatesChooseTheConvertedFormat)
{
    const std::string path = DataPath("h264_bframes.mp4");
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    // The first call creates the uploader, so that candidates can be set on it. The second call,
    // with equal settings, makes the engine choose again from those candidates. The pointer is
    // used after that call, so the test relies on the engine keeping the same uploader.
    engine.ApplySettings(*MakeSettings(true, 8));
    auto* uploader = dynamic_cast<StandIns::FrameUploaderStandIn*>(engine.m_frameUploader.get());
    ASSERT_NE(uploader, nullptr);
    const std::vector<PixFmt> candidates{PixFmt::PAL8, PixFmt::YUV422P, PixFmt::RGB24};
    uploader->SetCandidatePixelFormats(candidates);
    engine.ApplySettings(*MakeSettings(true, 8));
    // PAL8 can't be written by the scaler and is filtered out first.
    const PixFmt expected = FFmpegsChoice({PixFmt::YUV422P, PixFmt::RGB24}, AV_PIX_FMT_YUV420P);
    // Guards the premise: were FFmpeg to prefer RGB24, the hashes below would be made for the
    // wrong format.
    ASSERT_EQ(expected, PixFmt::YUV422P);
    EXPECT_EQ(engine.m_outputPixelFormat, expected);

    const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
    const std::vector<std::string> md5s = FrameMd5s(path, "scale=flags=neighbor,format=yuv422p");
    ASSERT_EQ(frames.size(), md5s.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].format, AV_PIX_FMT_YUV422P);
        EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
    }
    Core::Property statistics;
    engine.AddStatistics(statistics);
    // Opposite of the unconverted case: a non-zero time proves that frames went through the
    // conversion.
    EXPECT_GT(*statistics.GetChild("m_pfcTime")->GetDouble(), 0.0);
    // The uploader must have seen each delivered frame exactly once.
    EXPECT_EQ(uploader->GetProcessedCount(), static_cast<int>(frames.size()));
}

// The minimum colour depth is compared with the decoder's own format, here 10 bits (ffprobe:
// yuv420p10le): 10 is deep enough, 11 is not. The uploader's candidates then choose the output as
// avcodec_find_best_pix_fmt_of_list does, and a 10-bit output is delivered unconverted.
TEST(DecoderFFVideoSettingsTest, MinimumColorDepthOnATenBitStream)
{
    const std::string path = DataPath("ffv1_yuv420p10.mkv");
    const std::string probe = RunCommand("'" + std::string(QUODRIN_FFPROBE) +
                                         "' -v error -select_streams v:0 -show_entries stream=pix_fmt "
                                         "-of compact=p=0 '" +
                                         path + "'");
    // FFmpeg's name is turned into its enum value and asserted next, so a replaced fixture with
    // another depth stops the test here.
    const AVPixelFormat decoded = av_get_pix_fmt(Field(probe.substr(0, probe.find('\n')), "pix_fmt").c_str());
    ASSERT_EQ(decoded, AV_PIX_FMT_YUV420P10LE);
    const std::vector<PixFmt> candidates{PixFmt::YUV420P, PixFmt::YUV420P10, PixFmt::RGB24};
    const PixFmt uploaderChoice = FFmpegsChoice(candidates, decoded);
    // The choice expected when no uploader exists. The list is 8-bit throughout, so the 10-bit
    // source has to give up two bits and keeps its 4:2:0 layout.
    const PixFmt ownChoice = FFmpegsChoice({PixFmt::YUV420P, PixFmt::YUV422P, PixFmt::YUV444P, PixFmt::GRAY8,
                                            PixFmt::RGB24, PixFmt::YUVJ420P},
                                           decoded);
    // The two choices must differ, or the check of the output format could not tell which list was
    // used.
    ASSERT_EQ(uploaderChoice, PixFmt::YUV420P10);
    ASSERT_EQ(ownChoice, PixFmt::YUV420P);
    struct Case {
        bool gpu;
        std::uint64_t minDepth;
        bool uploader;
    };
    for (const Case& c : {Case{true, 10, true}, Case{true, 11, false}, Case{true, 8, true}, Case{false, 10, false}}) {
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        // The decoder's format is known once a frame came out.
        while (engine.m_decoderPixelFormat == AV_PIX_FMT_NONE) {
            const auto packet = source->ReadPacket();
            ASSERT_NE(packet, nullptr);
            (void)engine.Decode(packet);
        }
        ASSERT_EQ(engine.m_decoderPixelFormat, decoded);
        engine.ApplySettings(*MakeSettings(c.gpu, c.minDepth));
        EXPECT_EQ(engine.m_frameUploader != nullptr, c.uploader) << c.gpu << " " << c.minDepth;
        // The cast gives null when there is no uploader, so those cases skip the block and keep
        // the engine's own choice.
        if (auto* uploader = dynamic_cast<StandIns::FrameUploaderStandIn*>(engine.m_frameUploader.get())) {
            uploader->SetCandidatePixelFormats(candidates);
            engine.ApplySettings(*MakeSettings(c.gpu, c.minDepth));
        }
        EXPECT_EQ(engine.m_outputPixelFormat, c.uploader ? uploaderChoice : ownChoice) << c.minDepth;

        // Source and decoder both go back to the start. With only the source rewound, frames still
        // held in the decoder could mix with the new ones; with neither, the packets used above
        // would be missing from the count.
        source->ResetStream();
        engine.Reset(0);
        const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
        const std::vector<std::string> md5s =
            FrameMd5s(path, c.uploader ? "format=yuv420p10le" : "scale=flags=neighbor,format=yuv420p");
        ASSERT_EQ(frames.size(), md5s.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].md5, md5s[i]) << c.minDepth << " frame " << i;
        }
    }
}

TEST(DecoderFFVideoSettingsTest, NoProducibleOutputFormatIsAnError)
{
    // Neither list leaves a format to convert to: a GPU surface is not something the scaler
    // writes, and PAL8 is filtered out as in the test above.
    for (const std::vector<PixFmt>& candidates :
         {std::vector<PixFmt>{PixFmt::GPUSurface}, std::vector<PixFmt>{PixFmt::Unsupported, PixFmt::PAL8}}) {
        const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        engine.ApplySettings(*MakeSettings(true, 8));
        dynamic_cast<StandIns::FrameUploaderStandIn&>(*engine.m_frameUploader).SetCandidatePixelFormats(candidates);
        engine.ApplySettings(*MakeSettings(true, 8));
        // ApplySettings does not throw when nothing fits. It records Unsupported, and the error is
        // raised when decoding starts.
        EXPECT_EQ(engine.m_outputPixelFormat, PixFmt::Unsupported);
        EXPECT_EQ(MessageOf<DecoderException>([&] { DecodeAll(engine, *source); }), "Can't select pixel format");
    }
}

TEST(DecoderFFVideoSettingsTest, ColorSpaceOverrideAndItsReset)
{
    const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    const Conf::ColorSpace input = VideoFormat(*source)->GetColorSpace();
    const Conf::ColorSpace override{AVCOL_PRI_BT470BG, AVCOL_TRC_GAMMA28, AVCOL_SPC_BT470BG};
    // If the file already had these colours, the test would pass without the override doing
    // anything.
    ASSERT_NE(input, override);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));

    engine.ApplySettings(*MakeSettings(false, 0, override));
    auto output = VideoFormat(*source)->Clone();
    engine.UpdateFormatCodec(output);
    EXPECT_EQ(output->GetColorSpace(), override);
    boost::intrusive_ptr<IDataVideo> frame;
    // The first packets may yield no frame while the decoder fills up, so packets are fed until
    // one appears.
    while (!frame) {
        frame = engine.Decode(source->ReadPacket());
    }
    // The override has to reach the frames themselves, not only the output description.
    EXPECT_EQ(frame->GetAVFrame()->color_primaries, AVCOL_PRI_BT470BG);
    EXPECT_EQ(frame->GetAVFrame()->colorspace, AVCOL_SPC_BT470BG);

    // Applying {2, 2, 2} ends the override. The description still holds the overriding colours
    // from the earlier update, so the engine must write the input's colours back over them.
    engine.ApplySettings(*MakeSettings(false, 0, Conf::ColorSpace{2, 2, 2}));
    engine.UpdateFormatCodec(output);
    EXPECT_EQ(output->GetColorSpace(), input);
}

class OtherSettings : public Settings {
public:
    // This identifier is what the refusal quotes in its message.
    std::string GetClassID() const override { return "Test.OtherSettings"; }
    std::unique_ptr<Settings> Clone() const override { return std::make_unique<OtherSettings>(); }
};

TEST(DecoderFFVideoSettingsTest, SettingsOfAnotherClassAreRefused)
{
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(H264Format(), {ImplNames::FFMPEG}));
    // Gives the engine distinctive settings first, so that a partial change by the refused call
    // would be visible.
    engine.ApplySettings(*MakeSettings(false, 3, Conf::ColorSpace{1, 1, 1}));
    const SettingsVideoDecoder* before = engine.m_settings.get();
    std::string function;
    EXPECT_EQ(MessageOf<SettingsException>([&] { engine.ApplySettings(OtherSettings()); }, &function),
              "Invalid settings CLASS_ID = Test.OtherSettings");
    // The refusal comes from the conversion to the expected settings class, before the engine has
    // replaced anything.
    EXPECT_EQ(function, "CloneTo");
    // Comparing addresses shows that the settings object was not even swapped for an equal copy.
    EXPECT_EQ(engine.m_settings.get(), before);
    EXPECT_EQ(engine.m_colorSpace, (Conf::ColorSpace{1, 1, 1}));
    EXPECT_EQ(MessageOf<SettingsException>([] { OtherSettings().CloneTo<SettingsVideoDecoder>(); }),
              "Invalid settings CLASS_ID = Test.OtherSettings");
    EXPECT_NE(MakeSettings(true, 4)->CloneTo<SettingsVideoDecoder>(), nullptr);
}

TEST(DecoderFFVideoSettingsTest, OutputDescriptionOfAnotherSizeFailsAfterTheOtherFields)
{
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(H264Format(), {ImplNames::FFMPEG}));
    const auto output = H264Format();
    // The fields start with values the engine would not write, so each later check proves that the
    // field was really updated.
    output->SetPixelFormat(PixFmt::None);
    output->SetColorDepth(0);
    output->SetAlphaFlag(true);
    output->SetColorSpace(Conf::ColorSpace{9, 9, 9});
    // Only the width differs, 640 against 320; one wrong dimension is enough for the refusal.
    output->SetSize(640, 240);
    std::string function;
    EXPECT_EQ(MessageOf<DecoderException>([&] { engine.UpdateFormatCodec(output); }, &function),
              "Incompatible width & height values in FormatCodec");
    EXPECT_EQ(function, "UpdateFormatCodec");
    // The size is checked last and nothing is rolled back: after the exception the description
    // already carries the engine's format, depth, alpha flag and colours.
    EXPECT_EQ(output->GetPixelFormat(), PixFmt::YUV420P);
    EXPECT_EQ(output->GetColorDepth(), 8);
    EXPECT_FALSE(output->GetAlphaFlag());
    EXPECT_EQ(output->GetColorSpace(), engine.m_colorSpace);

    const auto matching = H264Format();
    engine.UpdateFormatCodec(matching);
    EXPECT_EQ(matching->GetPixelFormat(), PixFmt::YUV420P);
    // No resolution entry is added for this video, unlike for a still image that carries one.
    EXPECT_EQ(matching->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X), nullptr);
}

TEST(DecoderFFVideoSettingsTest, UploaderAdjustsTheOutputDescription)
{
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(H264Format(), {ImplNames::FFMPEG}));
    engine.ApplySettings(*MakeSettings(true, 8));
    // The adjustment runs inside UpdateFormatCodec after the engine has filled in its own values.
    // The engine would write a depth of 8, so reading 99 shows that the uploader has the last
    // word.
    dynamic_cast<StandIns::FrameUploaderStandIn&>(*engine.m_frameUploader)
        .SetFormatAdjustment([](boost::intrusive_ptr<Conf::IFormatCodecVideo>& format) { format->SetColorDepth(99); });
    const auto output = H264Format();
    engine.UpdateFormatCodec(output);
    EXPECT_EQ(output->GetColorDepth(), 99);
}

// --- Statistics ---------------------------------------------------------------------------

TEST(DecoderFFVideoStatisticsTest, FreshEngineReportsZeroCounters)
{
    // The engine is never opened here, so statistics must be available without a codec.
    DecoderFFMPEGVideo engine(DefaultEffects());
    Core::Property node("decoder");
    engine.AddStatistics(node);
    const auto& children = node.GetChildren();
    // Fixes the layout as well as the values: an integer count first, then three floating-point
    // times in this order.
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0].GetName(), "m_processedCount");
    ASSERT_NE(children[0].GetInt(), nullptr);
    EXPECT_EQ(*children[0].GetInt(), 0);
    const char* times[] = {"m_allTime", "m_pfcTime", "m_refTime"};
    for (int i = 0; i < 3; ++i) {
        // Offset by one because child 0 is the count.
        EXPECT_EQ(children[i + 1].GetName(), times[i]);
        ASSERT_NE(children[i + 1].GetDouble(), nullptr);
        EXPECT_EQ(*children[i + 1].GetDouble(), 0.0);
    }
}

} // namespace
