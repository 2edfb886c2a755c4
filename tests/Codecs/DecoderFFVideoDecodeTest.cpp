#include "Codecs/FFVideoTestSupport.h"

#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/Media/DataFactories.h>
#include <Korvel/Proc/Settings.h>
#include <Korvel/Proc/VideoEffectsStandIn.h>

#include <boost/exception/get_error_info.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using namespace Korvel::Proc::Codec;
using namespace Korvel::Proc::Codec::Testing;

using PacketTransform =
    std::function<boost::intrusive_ptr<IDataPacket>(const boost::intrusive_ptr<IDataPacket>&, int index)>;

// Like DecodeAll, with every packet passed through transform first.
std::vector<DecodedFrame> DecodeTransformed(DecoderInternalVideo& engine, IStreamRaw& source,
                                            const PacketTransform& transform)
{
    std::vector<DecodedFrame> frames;
    int index = 0;
    while (const boost::intrusive_ptr<IDataPacket> packet = source.ReadPacket()) {
        if (const auto frame = engine.Decode(transform(packet, index++))) {
            frames.push_back(Describe(*frame));
        }
    }
    while (const auto frame = engine.Decode(nullptr)) {
        frames.push_back(Describe(*frame));
    }
    return frames;
}

// A copy of the packet with its payload changed by edit.
boost::intrusive_ptr<IDataPacket> EditedCopy(const IDataPacket& packet, const std::function<void(AVPacket&)>& edit,
                                             std::int64_t timeStamp)
{
    AVPacket* copy = av_packet_clone(packet.GetAVPacket());
    EXPECT_EQ(av_packet_make_writable(copy), 0);
    edit(*copy);
    return Media::DataPacketFF::Create(copy, MediaType::Video, timeStamp, packet.GetDecodeTimeStamp(),
                                       packet.GetDuration(), packet.GetFlags());
}

// --- Seeking -------------------------------------------------------------------------------

struct SeekCase {
    const char* file;
    std::int64_t target;
};

class SeekAccuracy : public ::testing::TestWithParam<SeekCase> {};

// After a reset inside a GOP the first frame delivered covers the target, and the frames from
// there on are ffprobe's and framemd5's.
TEST_P(SeekAccuracy, FirstFrameCoversTheTarget)
{
    const std::string path = DataPath(GetParam().file);
    const std::int64_t target = GetParam().target;
    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const std::vector<std::string> md5s = FrameMd5s(path);
    std::size_t covering = 0;
    while (covering < probed.size() && probed[covering].time + probed[covering].duration <= target) {
        ++covering;
    }
    ASSERT_LT(covering, probed.size());
    ASSERT_LE(probed[covering].time, target);

    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    // Decode a little first, so that the reset has something to drop.
    for (int i = 0; i < 10; ++i) {
        engine.Decode(source->ReadPacket());
    }
    source->Seek(target, nullptr);
    engine.Reset(target);
    const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
    ASSERT_EQ(frames.size(), probed.size() - covering);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, probed[covering + i].time) << "frame " << i;
        EXPECT_EQ(frames[i].md5, md5s[covering + i]) << "frame " << i;
    }
}

// H.264 with B-frames: key frames at 0 and 1 s. HEVC: CRA at 0.96 s with RASL pictures before it
// in display order, which must not come out.
INSTANTIATE_TEST_SUITE_P(VideoFixtures, SeekAccuracy,
                         ::testing::Values(SeekCase{"h264_bframes.mp4", 1300000}, SeekCase{"h264_bframes.mp4", 490000},
                                           SeekCase{"h264_bframes.mp4", 1000000}, SeekCase{"hevc_open_gop.mkv", 970000},
                                           SeekCase{"hevc_open_gop.mkv", 1500000},
                                           SeekCase{"hevc_open_gop.mkv", 960000},
                                           SeekCase{"mpeg2_interlaced_tff.ts", 1500000},
                                           SeekCase{"mpeg2_interlaced_tff.ts", 1100000}));

// --- Still image -----------------------------------------------------------------------------

TEST(DecoderFFVideoStillImageTest, OneFramePerOpenOrResetWithDpi)
{
    const std::string path = DataPath("still_300dpi.png");
    const std::vector<std::string> md5s = FrameMd5s(path);
    ASSERT_EQ(md5s.size(), 1u);
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(VideoFormat(*source)->GetImageFlag());
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));

    auto output = VideoFormat(*source)->Clone();
    engine.UpdateFormatCodec(output);
    EXPECT_EQ(output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X), nullptr);

    for (int round = 0; round < 2; ++round) {
        const boost::intrusive_ptr<IDataPacket> packet = source->ReadPacket();
        ASSERT_NE(packet, nullptr);
        // Later packets are not sent: they drain.
        std::vector<boost::intrusive_ptr<IDataVideo>> frames;
        for (int i = 0; i < 3; ++i) {
            if (auto frame = engine.Decode(packet)) {
                frames.push_back(frame);
            }
        }
        while (auto frame = engine.Decode(nullptr)) {
            frames.push_back(frame);
        }
        ASSERT_EQ(frames.size(), 1u) << "round " << round;
        EXPECT_EQ(PictureMd5(*frames[0]->GetAVFrame()), md5s[0]);

        engine.UpdateFormatCodec(output);
        const Core::Property* dpiX = output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_X);
        const Core::Property* dpiY = output->GetProperty().GetChild(Conf::IFormatCodecVideo::TAG_DPI_Y);
        ASSERT_NE(dpiX, nullptr);
        ASSERT_NE(dpiY, nullptr);
        // 300 dpi are 11811 dots per metre in the PNG's pHYs chunk: 11811 * 0.0254 + 0.5 = 300.5.
        EXPECT_EQ(*dpiX->GetInt(), 300);
        EXPECT_EQ(*dpiY->GetInt(), 300);

        source->ResetStream();
        engine.Reset(0);
    }
}

// Decoders that never negotiate (PNG) or negotiate on a worker thread (H.264, HEVC with frame
// threads) still get an output format from the first frame when the description has none.
TEST(DecoderFFVideoStillImageTest, InputWithoutPixelFormat)
{
    for (const char* file : {"still_300dpi.png", "h264_bframes.mp4", "hevc_open_gop.mkv"}) {
        const std::string path = DataPath(file);
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        const auto format = VideoFormat(*source)->Clone();
        format->SetPixelFormat(PixFmt::None);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(format, {ImplNames::FFMPEG}));
        const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
        const std::vector<std::string> md5s = FrameMd5s(path);
        ASSERT_EQ(frames.size(), md5s.size()) << file;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].md5, md5s[i]) << file << " frame " << i;
        }
        EXPECT_NE(engine.m_outputPixelFormat, PixFmt::Unsupported) << file;
    }
}

// --- Deinterlacing end to end --------------------------------------------------------------

TEST(DecoderFFVideoDeinterlaceTest, InterlacedFixtureGoesThroughTheDeinterlacer)
{
    const std::string path = DataPath("mpeg2_interlaced_tff.ts");
    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    SettingsVideoDecoder settings;
    settings.SetGPUFrameAllowed(true);
    settings.SetMinColorDepth(8);
    engine.ApplySettings(settings);
    ASSERT_NE(engine.m_frameUploader, nullptr);

    const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
    ASSERT_NE(engine.m_deinterlacer, nullptr);
    // The deinterlacer still holds the last frame at the end of input.
    ASSERT_EQ(frames.size() + 1, probed.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, probed[i].time) << "frame " << i;
        EXPECT_EQ(frames[i].interlaceMode, 0u) << "frame " << i;
    }

    // Without the uploader the frames come out as decoded, interlaced.
    source->ResetStream();
    InspectableFFVideo plain(DefaultEffects());
    ASSERT_TRUE(plain.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    const std::vector<DecodedFrame> woven = DecodeAll(plain, *source);
    ASSERT_EQ(woven.size(), probed.size());
    EXPECT_EQ(woven[0].interlaceMode, 1u);
}

// With the deinterlacer on, a seek delivers first the deinterlaced frame that covers the
// target, the same picture as a decode from the start gives for it: the frame before it primes
// the deinterlacer and what comes back for that frame is not delivered.
TEST(DecoderFFVideoDeinterlaceTest, SeekStartsAtTheCoveringFrameDeinterlaced)
{
    const std::string path = DataPath("mpeg2_interlaced_tff.ts");
    const std::vector<ProbedFrame> probed = ProbeFrames(path);
    const auto deinterlacing = [&](Media::FileRawStream& source, InspectableFFVideo& engine) {
        EXPECT_TRUE(engine.Open(VideoFormat(source), {ImplNames::FFMPEG}));
        SettingsVideoDecoder settings;
        settings.SetGPUFrameAllowed(true);
        settings.SetMinColorDepth(8);
        engine.ApplySettings(settings);
        EXPECT_NE(engine.m_frameUploader, nullptr);
    };
    const auto straightSource = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo straight(DefaultEffects());
    deinterlacing(*straightSource, straight);
    const std::vector<DecodedFrame> all = DecodeAll(straight, *straightSource);

    for (const std::int64_t target : {1500000, 1100000, 520000}) {
        std::size_t covering = 0;
        while (covering < probed.size() && probed[covering].time + probed[covering].duration <= target) {
            ++covering;
        }
        ASSERT_LT(covering, all.size());
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        deinterlacing(*source, engine);
        source->Seek(target, nullptr);
        engine.Reset(target);
        const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
        ASSERT_EQ(frames.size(), all.size() - covering) << target;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].time, all[covering + i].time) << target << " frame " << i;
            EXPECT_EQ(frames[i].md5, all[covering + i].md5) << target << " frame " << i;
        }
    }
}

// --- Conversion ------------------------------------------------------------------------------

// Sees every decoded frame before the engine converts it: records the scaler held at that moment
// (the one the previous frame was converted with) and, from frame switchAt on, says the frames
// are full range, as a stream that changes its range would.
class RangeSwitchingEngine : public InspectableFFVideo {
public:
    RangeSwitchingEngine(std::size_t switchAt_) : InspectableFFVideo(DefaultEffects()), switchAt(switchAt_) {}
    boost::intrusive_ptr<IDataVideo> ConvertHardwareFrame(const SafeFrame& frame) override
    {
        scalers.push_back(m_swsContext.Get());
        if (scalers.size() > switchAt) {
            frame->color_range = AVCOL_RANGE_JPEG;
        }
        return nullptr;
    }
    std::size_t switchAt;
    std::vector<const SwsContext*> scalers;
};

TEST(DecoderFFVideoConversionTest, OneScalerUntilTheRangeChanges)
{
    const std::string path = DataPath("ffv1_yuv420p10.mkv");
    const std::vector<std::string> limited = FrameMd5s(path, "scale=flags=neighbor,format=yuv420p");
    const std::vector<std::string> full =
        FrameMd5s(path, "setrange=full,scale=flags=neighbor,format=yuv420p");
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    constexpr std::size_t kSwitch = 5;
    RangeSwitchingEngine engine(kSwitch);
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
    ASSERT_EQ(frames.size(), limited.size());
    ASSERT_EQ(engine.scalers.size(), frames.size());
    ASSERT_EQ(full.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].md5, i < kSwitch ? limited[i] : full[i]) << "frame " << i;
    }

    EXPECT_EQ(engine.scalers[0], nullptr);
    const SwsContext* first = engine.scalers[1];
    ASSERT_NE(first, nullptr);
    for (std::size_t i = 2; i <= kSwitch; ++i) {
        EXPECT_EQ(engine.scalers[i], first) << "rebuilt for frame " << i - 1;
    }
    const SwsContext* second = engine.m_swsContext.Get();
    EXPECT_NE(second, first) << "the range changed";
    for (std::size_t i = kSwitch + 1; i < engine.scalers.size(); ++i) {
        EXPECT_EQ(engine.scalers[i], second) << "rebuilt for frame " << i - 1;
    }
    ASSERT_TRUE(engine.m_swsContext.GetParams().has_value());
    EXPECT_EQ(engine.m_swsContext.GetParams()->source.colorRange, AVCOL_RANGE_JPEG);
    EXPECT_EQ(engine.m_swsContext.GetParams()->destination.colorRange, AVCOL_RANGE_JPEG);
}

// A full-range source converted for an uploader that takes RGB: full-range colours, with the
// engine's matrix (the input description's: SMPTE 170M for this standard-definition picture,
// whose file names none).
TEST(DecoderFFVideoConversionTest, FullRangeSourceToRgb)
{
    const std::string path = DataPath("hevc_10bit_full_range.mkv");
    const std::vector<std::string> md5s = FrameMd5s(path, "scale=flags=neighbor:in_color_matrix=smpte170m,format=rgb24");
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    ASSERT_EQ(engine.m_colorSpace.matrix, AVCOL_SPC_SMPTE170M);
    SettingsVideoDecoder settings;
    settings.SetGPUFrameAllowed(true);
    settings.SetMinColorDepth(8);
    engine.ApplySettings(settings);
    auto* uploader = dynamic_cast<StandIns::FrameUploaderStandIn*>(engine.m_frameUploader.get());
    ASSERT_NE(uploader, nullptr);
    uploader->SetCandidatePixelFormats({PixFmt::RGB24});
    engine.ApplySettings(settings);
    ASSERT_EQ(engine.m_outputPixelFormat, PixFmt::RGB24);

    std::vector<std::string> ours;
    std::vector<AVColorRange> ranges;
    const auto take = [&](const boost::intrusive_ptr<IDataVideo>& frame) {
        ours.push_back(PictureMd5(*frame->GetAVFrame()));
        ranges.push_back(frame->GetAVFrame()->color_range);
    };
    while (const auto packet = source->ReadPacket()) {
        if (const auto frame = engine.Decode(packet)) {
            take(frame);
        }
    }
    while (const auto frame = engine.Decode(nullptr)) {
        take(frame);
    }
    ASSERT_EQ(ours.size(), md5s.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], md5s[i]) << "frame " << i;
        EXPECT_EQ(ranges[i], AVCOL_RANGE_JPEG) << "frame " << i;
    }
}

// --- Corrupt input -----------------------------------------------------------------------------

std::string TruncatedCopy(const std::string& name, double fraction)
{
    const std::string from = DataPath(name);
    const std::string to =
        (std::filesystem::temp_directory_path() / ("quodrin_truncated_" + std::to_string(::getpid()) + "_" + name))
            .string();
    std::ifstream in(from, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return to;
}

bool StrictlyIncreasing(const std::vector<DecodedFrame>& frames)
{
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].time <= frames[i - 1].time) {
            return false;
        }
    }
    return true;
}

struct CorruptCase {
    const char* name;
    const char* file;
    double keptFraction;           // of the file's bytes
    int flipEvery;                 // 0: no flipped packets
    bool garbageExtradata;
    std::size_t minFrames;         // what the case yields
    std::size_t maxFrames;
};

class CorruptInput : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptInput, NoCrashAndTheStreamGoesOn)
{
    const CorruptCase& c = GetParam();
    const std::string path = c.keptFraction < 1.0 ? TruncatedCopy(c.file, c.keptFraction) : DataPath(c.file);
    const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
    auto format = VideoFormat(*source)->Clone();
    if (c.garbageExtradata) {
        std::vector<std::uint8_t> garbage(64);
        for (std::size_t i = 0; i < garbage.size(); ++i) {
            garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        format->SetExtradata(Media::BlobFF::Create(garbage.data(), garbage.size()));
    }
    InspectableFFVideo engine(DefaultEffects());
    const bool opened = engine.Open(format, {ImplNames::FFMPEG});
    std::vector<DecodedFrame> frames;
    if (opened) {
        frames = DecodeTransformed(engine, *source, [&](const boost::intrusive_ptr<IDataPacket>& packet, int index) {
            if (c.flipEvery == 0 || index % c.flipEvery != 1) {
                return packet;
            }
            return EditedCopy(
                *packet,
                [](AVPacket& raw) {
                    for (int i = raw.size / 4; i < raw.size; i += 7) {
                        raw.data[i] ^= 0x5A;
                    }
                },
                packet->GetTimeStamp());
        });
    }
    if (c.keptFraction < 1.0) {
        std::filesystem::remove(path);
    }
    EXPECT_GE(frames.size(), c.minFrames) << c.name;
    EXPECT_LE(frames.size(), c.maxFrames) << c.name;
    EXPECT_TRUE(StrictlyIncreasing(frames)) << c.name;
}

// Full files have 50 frames each. A truncated stream ends early with the frames of its complete
// packets; flipped bytes damage H.264 and HEVC pictures, which are concealed, while the MPEG-2
// decoder loses the pictures of the damaged packets (every third one) and goes on; garbage in the H.264 avcC
// record leaves the decoder without parameter sets (the MPEG-2 stream carries its own in band).
INSTANTIATE_TEST_SUITE_P(
    Table, CorruptInput,
    ::testing::Values(CorruptCase{"truncated_mpeg2", "mpeg2_interlaced_tff.ts", 0.5, 0, false, 23, 23},
                      CorruptCase{"truncated_hevc", "hevc_open_gop.mkv", 0.6, 0, false, 25, 25},
                      CorruptCase{"flipped_h264", "h264_bframes.mp4", 1.0, 3, false, 50, 50},
                      CorruptCase{"flipped_hevc", "hevc_open_gop.mkv", 1.0, 3, false, 50, 50},
                      CorruptCase{"flipped_mpeg2", "mpeg2_interlaced_tff.ts", 1.0, 3, false, 30, 36},
                      CorruptCase{"garbage_extradata_h264", "h264_bframes.mp4", 1.0, 0, true, 0, 0},
                      CorruptCase{"garbage_extradata_mpeg2", "mpeg2_interlaced_tff.ts", 1.0, 0, true, 50, 50}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DecoderFFVideoCorruptTest, AbsurdDescriptionSizeIsAClearError)
{
    const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    auto format = VideoFormat(*source)->Clone();
    format->SetSize(1u << 30, 1u << 30);
    InspectableFFVideo engine(DefaultEffects());
    // FFmpeg refuses the size when the context opens.
    EXPECT_FALSE(engine.Open(format, {ImplNames::FFMPEG}));
}


// --- Time stamps -------------------------------------------------------------------------------

boost::intrusive_ptr<IDataPacket> WithTimes(const IDataPacket& packet, std::int64_t timeStamp,
                                            std::int64_t decodeTimeStamp)
{
    AVPacket* copy = av_packet_clone(packet.GetAVPacket());
    return Media::DataPacketFF::Create(copy, MediaType::Video, timeStamp, decodeTimeStamp, packet.GetDuration(),
                                       packet.GetFlags());
}

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// Frames without any time stamp follow the last one by a frame period (25/1: 40000 us); after a
// reset to 1 s the first of them gets 1 s.
TEST(DecoderFFVideoTimeStampTest, FramesWithoutTimesFollowTheResetPosition)
{
    const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    InspectableFFVideo engine(DefaultEffects());
    ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
    engine.Reset(1000000);
    const std::vector<DecodedFrame> frames = DecodeTransformed(
        engine, *source, [](const boost::intrusive_ptr<IDataPacket>& packet, int) {
            return WithTimes(*packet, kNone, kNone);
        });
    ASSERT_EQ(frames.size(), 50u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, 1000000 + 40000 * static_cast<std::int64_t>(i)) << "frame " << i;
    }
}

// A first key packet with a decoding time but no presentation time makes every later packet go
// out with its decoding time as presentation time: the same as giving them that time directly.
TEST(DecoderFFVideoTimeStampTest, DecodingTimeAsPresentationTimeDecidedByTheFirstKeyPacket)
{
    const std::string path = DataPath("h264_bframes.mp4");
    const auto decode = [&](const PacketTransform& transform) {
        const auto source = Media::FileRawStream::Open(path, AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        EXPECT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        return DecodeTransformed(engine, *source, transform);
    };
    const std::vector<DecodedFrame> firstWithoutPts =
        decode([](const boost::intrusive_ptr<IDataPacket>& packet, int index) {
            return index == 0 ? WithTimes(*packet, kNone, packet->GetDecodeTimeStamp()) : packet;
        });
    const std::vector<DecodedFrame> allDts = decode([](const boost::intrusive_ptr<IDataPacket>& packet, int) {
        return WithTimes(*packet, packet->GetDecodeTimeStamp(), packet->GetDecodeTimeStamp());
    });
    const std::vector<DecodedFrame> normal = decode([](const auto& packet, int) { return packet; });
    ASSERT_FALSE(firstWithoutPts.empty());
    ASSERT_EQ(firstWithoutPts.size(), allDts.size());
    for (std::size_t i = 0; i < allDts.size(); ++i) {
        EXPECT_EQ(firstWithoutPts[i].time, allDts[i].time) << "frame " << i;
        EXPECT_EQ(firstWithoutPts[i].md5, allDts[i].md5) << "frame " << i;
    }
    // A non-key packet without a presentation time decides nothing.
    const std::vector<DecodedFrame> secondWithoutPts =
        decode([](const boost::intrusive_ptr<IDataPacket>& packet, int index) {
            return index == 1 ? WithTimes(*packet, kNone, packet->GetDecodeTimeStamp()) : packet;
        });
    ASSERT_EQ(secondWithoutPts.size(), normal.size());
    const auto times = [](const std::vector<DecodedFrame>& frames) {
        std::vector<std::int64_t> list;
        for (const DecodedFrame& frame : frames) {
            list.push_back(frame.time);
        }
        return list;
    };
    EXPECT_NE(times(firstWithoutPts), times(normal));
    EXPECT_EQ(times(secondWithoutPts).back(), times(normal).back());
}

// --- Output queue across Flush and Reset ---------------------------------------------------------

TEST(DecoderFFVideoQueueTest, FlushKeepsQueuedFramesResetDropsThem)
{
    for (const bool reset : {false, true}) {
        const auto source = Media::FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        int delivered = 0;
        while (const auto packet = source->ReadPacket()) {
            delivered += engine.Decode(packet) ? 1 : 0;
        }
        // The drain brings every remaining frame into the queue at once.
        delivered += engine.Decode(nullptr) ? 1 : 0;
        const std::size_t queued = engine.m_output.size();
        ASSERT_GT(queued, 0u);
        if (reset) {
            engine.Reset(0);
            EXPECT_TRUE(engine.m_output.empty());
            EXPECT_EQ(engine.Decode(nullptr), nullptr);
        } else {
            engine.Flush();
            EXPECT_EQ(engine.m_output.size(), queued);
            int after = 0;
            while (engine.Decode(nullptr)) {
                ++after;
            }
            // The held frame went with the flush; the queued ones come out.
            EXPECT_EQ(after, static_cast<int>(queued));
            EXPECT_EQ(delivered + after, 49);
        }
    }
}

// --- The hardware-frame hook ------------------------------------------------------------------

// Stands for an engine that keeps frames on the graphics card: it hands out its own frames for
// progressive pictures.
class KeepingEngine : public InspectableFFVideo {
public:
    using InspectableFFVideo::InspectableFFVideo;
    boost::intrusive_ptr<IDataVideo> ConvertHardwareFrame(const SafeFrame& frame) override
    {
        ++m_calls;
        EXPECT_EQ(frame->colorspace, m_colorSpace.matrix);
        SafeFrame copy;
        copy->width = 16;
        copy->height = 16;
        copy->format = AV_PIX_FMT_GRAY8;
        EXPECT_EQ(av_frame_get_buffer(copy.Get(), 0), 0);
        return Media::DataVideoFF::Create(*copy.Get(), m_frameInfo);
    }
    int m_calls = 0;
};

TEST(DecoderFFVideoHookTest, ConvertHardwareFrameSeesProgressiveFramesOnly)
{
    struct Case {
        const char* file;
        int calls;
        AVPixelFormat delivered;
    };
    for (const Case& c : {Case{"h264_bframes.mp4", 50, AV_PIX_FMT_GRAY8},
                          Case{"mpeg2_interlaced_tff.ts", 0, AV_PIX_FMT_YUV420P}}) {
        const auto source = Media::FileRawStream::Open(DataPath(c.file), AVMEDIA_TYPE_VIDEO);
        KeepingEngine engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        const std::vector<DecodedFrame> frames = DecodeAll(engine, *source);
        const std::vector<ProbedFrame> probed = ProbeFrames(DataPath(c.file));
        EXPECT_EQ(engine.m_calls, c.calls) << c.file;
        ASSERT_EQ(frames.size(), probed.size()) << c.file;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].format, c.delivered) << c.file;
            EXPECT_EQ(frames[i].time, probed[i].time) << c.file;
        }
    }
}

// --- Hostile times ----------------------------------------------------------------------------

// The hostile-time cases decode an intra-only file (FFV1, 12 frames at 25/1, every packet a
// key frame), so each frame keeps the time of its own packet and what comes out follows from the
// times alone.
constexpr const char* kIntraOnly = "ffv1_yuv420p10.mkv";
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

struct TimedFrame {
    std::int64_t time;
    std::int64_t duration;
    bool operator==(const TimedFrame&) const = default;
};

std::vector<TimedFrame> Timed(const std::vector<DecodedFrame>& frames)
{
    std::vector<TimedFrame> timed;
    for (const DecodedFrame& frame : frames) {
        timed.push_back({frame.time, frame.duration});
    }
    return timed;
}

// Packet i gets base + step * (i % 4): four distinct times, then the same four again, which go
// back in time and are dropped. Each frame lasts until the next kept one; the last one kept gets
// one frame period (40000 us) at the end of input. Frames that end at or before 0 (the position
// before any reset) are dropped, except that last one.
TEST(DecoderFFVideoCorruptTest, AbsurdPacketTimesSaturate)
{
    struct Case {
        const char* name;
        std::int64_t base;
        std::int64_t step;
        std::vector<TimedFrame> expected;
    };
    constexpr std::int64_t kHuge = std::int64_t{1} << 61;
    const std::vector<Case> cases{
        {"near the top", kMaxTime - 100, 1,
         {{kMaxTime - 100, 1}, {kMaxTime - 99, 1}, {kMaxTime - 98, 1}, {kMaxTime - 97, 40000}}},
        {"near the bottom", kNone + 1, 1, {{kNone + 4, 40000}}},
        {"huge steps", 0, kHuge, {{0, kHuge}, {kHuge, kHuge}, {2 * kHuge, kHuge}, {3 * kHuge, 40000}}},
    };
    for (const Case& c : cases) {
        const auto source = Media::FileRawStream::Open(DataPath(kIntraOnly), AVMEDIA_TYPE_VIDEO);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_TRUE(engine.Open(VideoFormat(*source), {ImplNames::FFMPEG}));
        const std::vector<DecodedFrame> frames =
            DecodeTransformed(engine, *source, [&](const boost::intrusive_ptr<IDataPacket>& packet, int index) {
                const std::int64_t time = c.base + c.step * (index % 4);
                return WithTimes(*packet, time, time);
            });
        EXPECT_EQ(Timed(frames), c.expected) << c.name;
    }
}

// Frame rates whose arithmetic overflows. The context takes numerator and denominator cut to
// 32 bits, so only a part that cuts to 0 refuses the open (2^63 - 1 cuts to -1). With the file's
// times, after a reset to the very bottom, all 12 frames come out at ffprobe's times. Without
// times, after a reset to P = 2^63 - 6, the first frame gets P - period + period and each next one
// one period more, saturated at 2^63 - 1, with period = den * 10^6 / num saturated:
//   1/(2^63 - 1) and 25/(2^63 - 3), i.e. 5/((2^63 - 3)/5): 2^63 - 1; the first frame at P, the
//   others at the top, where only the first of them is kept;
//   (2^63 - 1)/1: 0; every frame at P, only the first kept;
//   -25/1: -40000; P + 40000 saturates, so the first frame is at 2^63 - 1 - 40000 and the others go
//   back in time and are dropped.
TEST(DecoderFFVideoCorruptTest, AbsurdFrameRatesStayArithmeticallySafe)
{
    struct Case {
        boost::rational<std::int64_t> rate;
        bool opens;
        std::vector<std::int64_t> timesWithoutTimes;
    };
    constexpr std::int64_t kPosition = kMaxTime - 5;
    const std::vector<Case> cases{
        {{1, kMaxTime}, true, {kPosition, kMaxTime}},
        {{kMaxTime, 1}, true, {kPosition}},
        {{-25, 1}, true, {kMaxTime - 40000}},
        {{25, kMaxTime - 2}, true, {kPosition, kMaxTime}},
        {{std::int64_t{1} << 32, 1}, false, {}},
        {{1, std::int64_t{3} << 32}, false, {}},
    };
    const std::vector<ProbedFrame> probed = ProbeFrames(DataPath(kIntraOnly));
    ASSERT_EQ(probed.size(), 12u);
    for (const Case& c : cases) {
        const auto source = Media::FileRawStream::Open(DataPath(kIntraOnly), AVMEDIA_TYPE_VIDEO);
        const auto format = VideoFormat(*source)->Clone();
        format->SetFrameRate(c.rate);
        InspectableFFVideo engine(DefaultEffects());
        ASSERT_EQ(engine.Open(format, {ImplNames::FFMPEG}), c.opens) << c.rate;
        if (!c.opens) {
            continue;
        }
        engine.Reset(kNone + 5);
        const std::vector<DecodedFrame> withTimes = DecodeAll(engine, *source);
        ASSERT_EQ(withTimes.size(), probed.size()) << c.rate;
        for (std::size_t i = 0; i < probed.size(); ++i) {
            EXPECT_EQ(withTimes[i].time, probed[i].time) << c.rate << " frame " << i;
        }
        source->ResetStream();
        engine.Reset(kPosition);
        const std::vector<DecodedFrame> withoutTimes = DecodeTransformed(
            engine, *source, [](const boost::intrusive_ptr<IDataPacket>& packet, int) {
                return WithTimes(*packet, kNone, kNone);
            });
        std::vector<std::int64_t> times;
        for (const DecodedFrame& frame : withoutTimes) {
            times.push_back(frame.time);
        }
        EXPECT_EQ(times, c.timesWithoutTimes) << c.rate;
    }
}

// --- Palette --------------------------------------------------------------------------------

// A 16x16 palette PNG whose pixel in column x of row y has index y * 16 + x, encoded by FFmpeg
// with the given palette (ARGB entries).
SafePacket EncodePalettePng(const std::uint32_t (&palette)[256])
{
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = 16;
    context->height = 16;
    context->pix_fmt = AV_PIX_FMT_PAL8;
    context->time_base = AVRational{1, 25};
    EXPECT_EQ(avcodec_open2(context, encoder, nullptr), 0);
    SafeFrame frame;
    frame->width = 16;
    frame->height = 16;
    frame->format = AV_PIX_FMT_PAL8;
    EXPECT_EQ(av_frame_get_buffer(frame.Get(), 0), 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(y * 16 + x);
        }
    }
    std::memcpy(frame->data[1], palette, sizeof(palette));
    SafePacket packet(av_packet_alloc());
    EXPECT_EQ(avcodec_send_frame(context, frame.Get()), 0);
    EXPECT_EQ(avcodec_receive_packet(context, packet.Get()), 0);
    avcodec_free_context(&context);
    return packet;
}

// The first RGB24 pixel of each index of the decoded palette picture.
std::vector<std::uint32_t> DecodePalettePicture(const std::uint32_t (&palette)[256])
{
    auto format = Conf::CreateFormatCodecVideo();
    format->SetCodecID("png");
    format->SetSize(16, 16);
    format->SetFrameRate({25, 1});
    format->SetImageFlag(true);
    format->SetPixelFormat(PixFmt::PAL8);
    format->SetColorSpace(Conf::ColorSpace{1, 1, 0});
    InspectableFFVideo engine(DefaultEffects());
    EXPECT_TRUE(engine.Open(format, {ImplNames::FFMPEG}));
    // An uploader that takes RGB24 only: the frame is converted to RGB through its palette.
    SettingsVideoDecoder settings;
    settings.SetGPUFrameAllowed(true);
    settings.SetMinColorDepth(8);
    engine.ApplySettings(settings);
    EXPECT_NE(engine.m_frameUploader, nullptr);
    if (auto* uploader = dynamic_cast<StandIns::FrameUploaderStandIn*>(engine.m_frameUploader.get())) {
        uploader->SetCandidatePixelFormats({PixFmt::RGB24});
    }
    engine.ApplySettings(settings);
    EXPECT_EQ(engine.m_outputPixelFormat, PixFmt::RGB24);
    SafePacket encoded = EncodePalettePng(palette);
    encoded->flags |= AV_PKT_FLAG_KEY;
    const auto packet = Media::DataPacketFF::Create(encoded.Detach(), MediaType::Video, 0, 0, 40000);
    boost::intrusive_ptr<IDataVideo> picture = engine.Decode(packet);
    while (!picture) {
        picture = engine.Decode(nullptr);
        if (!picture) {
            break;
        }
    }
    std::vector<std::uint32_t> colours;
    if (!picture) {
        ADD_FAILURE() << "no picture";
        return colours;
    }
    const AVFrame& rgb = *picture->GetAVFrame();
    EXPECT_EQ(rgb.format, AV_PIX_FMT_RGB24);
    for (int index = 0; index < 256; ++index) {
        const std::uint8_t* pixel = rgb.data[0] + (index / 16) * rgb.linesize[0] + (index % 16) * 3;
        colours.push_back((std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2]);
    }
    return colours;
}

TEST(DecoderFFVideoPaletteTest, EmptyPaletteBecomesAGreyRamp)
{
    // An all-zero palette (transparent black everywhere) is taken for a missing one.
    const std::uint32_t empty[256] = {};
    const std::vector<std::uint32_t> grey = DecodePalettePicture(empty);
    ASSERT_EQ(grey.size(), 256u);
    for (std::uint32_t index = 0; index < 256; ++index) {
        EXPECT_EQ(grey[index], index * 0x010101u) << index;
    }

    // A palette with any entry set is left alone.
    std::uint32_t red[256] = {};
    red[7] = 0xFFFF0000u;
    const std::vector<std::uint32_t> kept = DecodePalettePicture(red);
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept[7], 0xFF0000u);
    EXPECT_EQ(kept[8], 0u);
    EXPECT_EQ(kept[255], 0u);
}

} // namespace
