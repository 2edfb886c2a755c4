/*
 * Tests the conversion between FFmpeg's codec parameters and the host's format descriptions, in
 * both directions. The codec tables are checked first, since both directions translate codec ids.
 * Then the fixture opens real media files, compares their descriptions with values from ffprobe,
 * and converts them back to compare with the original parameters. The last tests fill parameters
 * by hand to pin single rules that the files do not reach, such as field orders, unusual channel
 * counts, DVB sizes and the replacing of old contents.
 */
#include <Korvel/Conf/FormatCodecFactory.h>
#include <Korvel/FF/CodecTables.h>
#include <Korvel/FF/FormatConversion.h>
#include <Korvel/Media/DataFactories.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Korvel;

// avformat_close_input wants the address of the pointer because it sets it to null. Here that is
// the by-value argument, so the unique_ptr itself is not touched.
struct InputDeleter {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
// Also frees the extradata and the channel layout held by the parameters, so tests may attach
// allocated buffers without freeing them.
struct ParametersDeleter {
    void operator()(AVCodecParameters* parameters) const noexcept { avcodec_parameters_free(&parameters); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersDeleter>;

// Gives parameters with FFmpeg's defaults, such as an unknown profile, not plain zeros. Throws
// when the allocation fails, so callers need no null check.
ParametersPtr NewParameters()
{
    ParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) {
        throw std::bad_alloc();
    }
    return parameters;
}

std::vector<std::uint8_t> Hex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    // Takes two digits per byte: "1190" gives 0x11 and 0x90. The bound i + 1 leaves out a single
    // digit at the end, and empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// --- codec tables ------------------------------------------------------------------------------

TEST(FormatConversion, CodecTablesAgreeWithHostConstants)
{
    EXPECT_EQ(CodecIDFromTextID(Conf::IFormatCodecVideo::CODEC_ID_H265), AV_CODEC_ID_HEVC);
    EXPECT_EQ(CodecIDFromTextID(Conf::IFormatCodecAudio::CODEC_ID_AAC), AV_CODEC_ID_AAC);
    EXPECT_EQ(CodecIDFromTextID(Conf::IFormatCodecAudio::CODEC_ID_MP3), AV_CODEC_ID_MP3);
    EXPECT_EQ(CodecIDToTextID(AV_CODEC_ID_HEVC), Conf::IFormatCodecVideo::CODEC_ID_H265);
    EXPECT_EQ(CodecIDToTextID(AV_CODEC_ID_NONE), Conf::IFormatCodec::CODEC_ID_NONE);
    // A number that belongs to no codec must give the "none" text, not FFmpeg's placeholder name
    // for unknown codecs.
    EXPECT_EQ(CodecIDToTextID(static_cast<AVCodecID>(0x3ffff)), Conf::IFormatCodec::CODEC_ID_NONE);
    EXPECT_EQ(CodecIDFromTextID(Conf::IFormatCodec::CODEC_ID_NONE), AV_CODEC_ID_NONE);
    EXPECT_EQ(CodecIDFromTextID("no such codec"), AV_CODEC_ID_NONE);
    EXPECT_EQ(CodecIDFromTextID(""), AV_CODEC_ID_NONE);
    // Attachment and data codecs are in no table but still have names.
    EXPECT_EQ(CodecIDToTextID(AV_CODEC_ID_TTF), "ttf");
    EXPECT_EQ(CodecIDFromTextID("ttf"), AV_CODEC_ID_TTF);
}

TEST(FormatConversion, CodecTablesHoldTheirMediaKindUnderFFmpegNames)
{
    struct TableCase {
        // Held by reference, so the getters must return maps that live on after this list has been
        // built.
        const std::map<AVCodecID, std::string>& table;
        AVMediaType type;
        std::vector<std::pair<AVCodecID, std::string>> samples;
    };
    const std::vector<TableCase> cases{
        {GetFFVideoCodecsMap(), AVMEDIA_TYPE_VIDEO,
         {{AV_CODEC_ID_H264, "h264"}, {AV_CODEC_ID_HEVC, "hevc"}, {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video"},
          {AV_CODEC_ID_PNG, "png"}, {AV_CODEC_ID_UTVIDEO, "utvideo"}, {AV_CODEC_ID_HAP, "hap"}}},
        {GetFFAudioCodecsMap(), AVMEDIA_TYPE_AUDIO,
         {{static_cast<AVCodecID>(0x15002), "aac"}, {AV_CODEC_ID_MP3, "mp3"}, {AV_CODEC_ID_PCM_S16LE, "pcm_s16le"}}},
        {GetFFSubtitleCodecsMap(), AVMEDIA_TYPE_SUBTITLE,
         {{AV_CODEC_ID_SUBRIP, "subrip"}, {AV_CODEC_ID_ASS, "ass"}, {AV_CODEC_ID_DVB_SUBTITLE, "dvb_subtitle"},
          {AV_CODEC_ID_DVD_SUBTITLE, "dvd_subtitle"}}},
    };
    // Shared by the three tables, so that an id listed under two media kinds is noticed.
    std::set<AVCodecID> seen;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(av_get_media_type_string(c.type));
        for (const auto& [id, name] : c.samples) {
            // Asserted first, because at() below throws for a missing id.
            ASSERT_EQ(c.table.count(id), 1U) << name;
            EXPECT_EQ(c.table.at(id), name);
        }
        // Goes through the whole table: the id must have the table's media type and FFmpeg's name,
        // and the lookups must lead from name to id and back. Two ids sharing one name would fail
        // here.
        for (const auto& [id, name] : c.table) {
            EXPECT_EQ(avcodec_get_type(id), c.type) << name;
            EXPECT_EQ(name, avcodec_get_name(id));
            EXPECT_EQ(CodecIDFromTextID(name), id) << name;
            EXPECT_EQ(CodecIDToTextID(id), name);
            EXPECT_TRUE(seen.insert(id).second) << name << " in two tables";
        }
    }
    EXPECT_EQ(GetFFVideoCodecsMap().count(AV_CODEC_ID_NONE), 0U);
}

// --- descriptions of the fixtures, against ffprobe ---------------------------------------------

struct VideoFacts {
    unsigned width, height;
    PixFmt pixelFormat;
    int aspectNum, aspectDen;
    int rateNum, rateDen;
    bool interlaced;
    // Empty when the description must report that no profile exists.
    std::optional<int> profile;
    // Primaries, transfer and matrix in FFmpeg's numbering, where 2 means unspecified. The
    // conversion has to pass 2 on as it is and not fill in a guess.
    Conf::ColorSpace colorSpace;
    int colorDepth;
    bool image;
};
struct AudioFacts {
    int sampleRate;
    Conf::ChannelLayout layout;
    Conf::SampleFormats sampleFormat;
    int frameSize; // samples per codec frame of the standard
};
struct SubtitleFacts {
    int timeBaseNum, timeBaseDen;
};

struct DescriptionCase {
    const char* file;
    AVMediaType type;
    const char* codec;
    std::int64_t tag;
    std::int64_t bitRate;
    // 0 means that the description must have no extradata object at all.
    std::size_t extradataSize;
    const char* extradataHex; // "" when not checked byte by byte
    // One of these three is set per row, and it decides which kind of description the test
    // expects.
    std::optional<VideoFacts> video;
    std::optional<AudioFacts> audio;
    std::optional<SubtitleFacts> subtitle;
};

// GoogleTest prints the parameter with this operator, so a failure names the media file instead of
// dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const DescriptionCase& c)
{
    return out << c.file;
}

// 92 digits, which make the 46 bytes given as extradataSize in the row that uses them.
constexpr const char* kH264Extradata =
    "0164000dffe100196764000dacd94141fb011000000300100000030320f142996001000668ebe112c8b0fdf8f800";

// ffprobe 7.1 -show_streams of the fixtures; channel masks are FFmpeg's mono/stereo; frame sizes
// are those of AAC (1024) and MPEG-1 Layer III (1152).
const DescriptionCase kDescriptionCases[] = {
    {"h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, "h264", 0x31637661, 148768, 46, kH264Extradata,
     VideoFacts{320, 240, PixFmt::YUV420P, 1, 1, 25, 1, false, AV_PROFILE_H264_HIGH, {2, 2, 2}, 8, false}, {}, {}},
    {"hevc_open_gop.mkv", AVMEDIA_TYPE_VIDEO, "hevc", 0, 0, 111, "",
     VideoFacts{320, 240, PixFmt::YUV420P, 1, 1, 25, 1, false, AV_PROFILE_HEVC_MAIN, {2, 2, 2}, 8, false}, {}, {}},
    {"mpeg2_interlaced_tff.ts", AVMEDIA_TYPE_VIDEO, "mpeg2video", 2, 0, 34, "",
     VideoFacts{720, 576, PixFmt::YUV420P, 16, 15, 25, 1, true, AV_PROFILE_MPEG2_MAIN, {2, 2, AVCOL_SPC_BT470BG}, 8,
                false},
     {}, {}},
    {"still_300dpi.png", AVMEDIA_TYPE_VIDEO, "png", 0, 0, 0, "",
     VideoFacts{160, 120, PixFmt::RGB24, 1, 1, 25, 1, false, std::nullopt, {2, 2, AVCOL_SPC_RGB}, 8, true}, {}, {}},
    {"aac_lc_stereo_44100.aac", AVMEDIA_TYPE_AUDIO, "aac", 0, 93493, 0, "", {},
     AudioFacts{44100, AV_CH_LAYOUT_STEREO, Conf::SampleFormats::FLTP, 1024}, {}},
    {"aac_lc_mono_48000.m4a", AVMEDIA_TYPE_AUDIO, "aac", 0x6134706d, 64903, 5, "118856e500", {},
     AudioFacts{48000, AV_CH_LAYOUT_MONO, Conf::SampleFormats::FLTP, 1024}, {}},
    {"aac_lc_stereo_44100.m4a", AVMEDIA_TYPE_AUDIO, "aac", 0x6134706d, 93016, 5, "121056e500", {},
     AudioFacts{44100, AV_CH_LAYOUT_STEREO, Conf::SampleFormats::FLTP, 1024}, {}},
    {"mp3_stereo_44100.mp3", AVMEDIA_TYPE_AUDIO, "mp3", 0, 128000, 0, "", {},
     AudioFacts{44100, AV_CH_LAYOUT_STEREO, Conf::SampleFormats::FLTP, 1152}, {}},
    {"sub_subrip.mkv", AVMEDIA_TYPE_SUBTITLE, "subrip", 0, 0, 0, "", {}, {}, SubtitleFacts{1, 1000}},
    {"sub_ass.mkv", AVMEDIA_TYPE_SUBTITLE, "ass", 0, 0, 653, "", {}, {}, SubtitleFacts{1, 1000}},
    {"sub_dvdsub.mkv", AVMEDIA_TYPE_SUBTITLE, "dvd_subtitle", 0, 0, 150, "", {}, {}, SubtitleFacts{1, 1000}},
    {"sub_dvbsub.ts", AVMEDIA_TYPE_SUBTITLE, "dvb_subtitle", 6, 0, 5, "0001000110", {}, {}, SubtitleFacts{1, 90000}},
};

class FormatConversionFixture : public ::testing::TestWithParam<DescriptionCase> {
protected:
    // Opens the file and picks the stream. A failed ASSERT in SetUp keeps the test body from
    // running, so the bodies may use m_stream unchecked.
    void SetUp() override
    {
        const std::string path = std::string(QUODRIN_TEST_DATA_DIR) + "/" + GetParam().file;
        AVFormatContext* opened = nullptr;
        ASSERT_GE(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0) << path;
        // Ownership passes over only after success; on failure avformat_open_input has already
        // freed the context.
        m_input.reset(opened);
        // Reads ahead into the file to complete the parameters. Raw AAC and transport streams do
        // not state values such as the sample rate or picture size in a file header.
        ASSERT_GE(avformat_find_stream_info(m_input.get(), nullptr), 0);
        // A negative result is an error code, for example when the file has no stream of this
        // type, so it must not be used as an index.
        const int index = av_find_best_stream(m_input.get(), GetParam().type, -1, -1, nullptr, 0);
        ASSERT_GE(index, 0);
        m_stream = m_input->streams[index];
    }

    // Time base and frame rate are passed separately because the stream, not its codec parameters,
    // supplies them.
    boost::intrusive_ptr<Conf::IFormatCodec> Describe() const
    {
        return FF::FormatCodecFromCodecParameters(*m_stream->codecpar, m_stream->time_base,
                                                  av_guess_frame_rate(m_input.get(), m_stream, nullptr));
    }

    std::unique_ptr<AVFormatContext, InputDeleter> m_input;
    // Points into the context owned by m_input and is valid only as long as that is.
    AVStream* m_stream = nullptr;
};

TEST_P(FormatConversionFixture, MatchesFfprobe)
{
    const DescriptionCase& c = GetParam();
    const auto format = Describe();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->GetCodecID(), c.codec);
    EXPECT_EQ(format->GetCodecTag(), c.tag);
    EXPECT_EQ(format->GetBitRate(), c.bitRate);
    const auto extradata = format->GetExtradata();
    // Missing extradata must be a null pointer, not an object of size 0.
    if (c.extradataSize == 0) {
        EXPECT_FALSE(extradata);
    } else {
        ASSERT_TRUE(extradata);
        EXPECT_EQ(extradata->GetSize(), c.extradataSize);
        // Rows with an empty hex text have only their size compared.
        if (*c.extradataHex != '\0') {
            EXPECT_EQ(std::vector<std::uint8_t>(extradata->GetData(), extradata->GetData() + extradata->GetSize()),
                      Hex(c.extradataHex));
        }
    }

    if (c.video) {
        // The cast yields null if the conversion made a description of another media kind.
        const auto video = boost::dynamic_pointer_cast<Conf::IFormatCodecVideo>(format);
        ASSERT_TRUE(video);
        const VideoFacts& v = *c.video;
        EXPECT_EQ(video->GetWidth(), v.width);
        EXPECT_EQ(video->GetHeight(), v.height);
        // The aspect is that of one pixel, not of the picture: 720x576 with 16:15 pixels is shown
        // 720 * 16 / 15 = 768 wide, which is 4:3.
        EXPECT_EQ(video->GetFrameInfo(), (Conf::FrameInfo{static_cast<std::int32_t>(v.width),
                                                          static_cast<std::int32_t>(v.height),
                                                          {v.aspectNum, v.aspectDen}}));
        EXPECT_EQ(video->GetFrameRate(), boost::rational<std::int64_t>(v.rateNum, v.rateDen));
        EXPECT_EQ(video->GetPixelFormat(), v.pixelFormat);
        EXPECT_EQ(video->GetInterlaceFlag(), v.interlaced);
        EXPECT_EQ(video->ExistsProfile(), v.profile.has_value());
        // The value is asked for only when a profile exists.
        if (v.profile) {
            EXPECT_EQ(video->GetProfile(), *v.profile);
        }
        EXPECT_EQ(video->GetColorSpace(), v.colorSpace);
        EXPECT_EQ(video->GetColorDepth(), v.colorDepth);
        EXPECT_FALSE(video->GetAlphaFlag());
        EXPECT_EQ(video->GetImageFlag(), v.image);
    }
    if (c.audio) {
        const auto audio = boost::dynamic_pointer_cast<Conf::IFormatCodecAudio>(format);
        ASSERT_TRUE(audio);
        // Compares sample format, rate and channel mask in one go.
        EXPECT_EQ(audio->GetSampleInfo(),
                  Conf::SampleInfo::Init(c.audio->sampleFormat, c.audio->sampleRate, c.audio->layout));
        EXPECT_EQ(audio->GetFrameSize(), c.audio->frameSize);
    }
    if (c.subtitle) {
        const auto subtitle = boost::dynamic_pointer_cast<Conf::IFormatCodecSubtitle>(format);
        ASSERT_TRUE(subtitle);
        EXPECT_EQ(subtitle->GetStreamTimebase(),
                  boost::rational<std::int64_t>(c.subtitle->timeBaseNum, c.subtitle->timeBaseDen));
        // The DVB file is also expected without a display size; a hand-filled case further down
        // covers the other outcome.
        EXPECT_FALSE(subtitle->ExistsDVBWidth());
        EXPECT_FALSE(subtitle->ExistsDVBHeight());
    }
}

// Back to parameters: what a decoder is opened with. Field order keeps only interlaced or not.
TEST_P(FormatConversionFixture, RoundTripRestoresTheDecoderParameters)
{
    const AVCodecParameters& original = *m_stream->codecpar;
    const auto parameters = NewParameters();
    // The same description that the test above checks is turned back into FFmpeg's form.
    FF::FormatCodecToCodecParameters(Describe(), parameters.get());

    EXPECT_EQ(parameters->codec_id, original.codec_id);
    EXPECT_EQ(parameters->codec_type, original.codec_type);
    EXPECT_EQ(parameters->codec_tag, original.codec_tag);
    EXPECT_EQ(parameters->bit_rate, original.bit_rate);
    // Asserted, because this size bounds the reads from both buffers below.
    ASSERT_EQ(parameters->extradata_size, original.extradata_size);
    if (original.extradata_size > 0) {
        const std::size_t size = static_cast<std::size_t>(original.extradata_size);
        // The bytes must be a copy of their own. Both parameter sets free their extradata, so a
        // shared buffer would be freed twice.
        ASSERT_NE(parameters->extradata, original.extradata);
        EXPECT_EQ(std::vector<std::uint8_t>(parameters->extradata, parameters->extradata + size),
                  std::vector<std::uint8_t>(original.extradata, original.extradata + size));
        // FFmpeg's bit readers may read past the end of extradata, so it requires zeroed padding
        // that extradata_size does not count.
        EXPECT_EQ(std::vector<std::uint8_t>(parameters->extradata + size,
                                            parameters->extradata + size + AV_INPUT_BUFFER_PADDING_SIZE),
                  std::vector<std::uint8_t>(AV_INPUT_BUFFER_PADDING_SIZE, 0));
    } else {
        EXPECT_EQ(parameters->extradata, nullptr);
    }

    switch (original.codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        EXPECT_EQ(parameters->width, original.width);
        EXPECT_EQ(parameters->height, original.height);
        EXPECT_EQ(parameters->format, original.format);
        // av_cmp_q compares the values of the fractions and returns 0 when they are equal, so 1/1
        // and 2/2 would match.
        EXPECT_EQ(av_cmp_q(parameters->sample_aspect_ratio, original.sample_aspect_ratio), 0);
        EXPECT_EQ(parameters->color_primaries, original.color_primaries);
        EXPECT_EQ(parameters->color_trc, original.color_trc);
        EXPECT_EQ(parameters->color_space, original.color_space);
        EXPECT_EQ(parameters->profile, original.profile);
        // The description knows only interlaced or not, so an unknown field order comes back as
        // progressive.
        EXPECT_EQ(parameters->field_order,
                  original.field_order == AV_FIELD_UNKNOWN ? AV_FIELD_PROGRESSIVE : original.field_order);
        // Compared with the guessed rate, not with original.framerate, because the guess is what
        // Describe passed in.
        EXPECT_EQ(av_cmp_q(parameters->framerate, av_guess_frame_rate(m_input.get(), m_stream, nullptr)), 0);
        break;
    case AVMEDIA_TYPE_AUDIO:
        EXPECT_EQ(parameters->sample_rate, original.sample_rate);
        EXPECT_EQ(parameters->format, original.format);
        // Returns 0 for equal layouts, 1 for different ones and a negative number for errors, so
        // only 0 will do.
        EXPECT_EQ(av_channel_layout_compare(&parameters->ch_layout, &original.ch_layout), 0);
        EXPECT_EQ(parameters->frame_size, original.frame_size);
        break;
    default:
        // Subtitles end up here. A width survives the trip only for DVB; other subtitle codecs
        // come back with 0 even if the stream had one.
        EXPECT_EQ(parameters->width, original.codec_id == AV_CODEC_ID_DVB_SUBTITLE ? original.width : 0);
        break;
    }
}

// Runs both tests of the fixture on the 12 rows, which makes 24 tests.
INSTANTIATE_TEST_SUITE_P(Fixtures, FormatConversionFixture, ::testing::ValuesIn(kDescriptionCases));

// --- single rules --------------------------------------------------------------------------------

TEST(FormatConversion, VideoFlagsFollowFieldOrderCodecAndPixelFormat)
{
    struct VideoCase {
        AVCodecID codec;
        AVFieldOrder fieldOrder;
        AVPixelFormat pixelFormat;
        // TT, BB, TB and BT all count as interlaced, unknown and progressive do not. The image
        // flag follows the codec: PNG, BMP and TIFF have it, while MJPEG, GIF and APNG, which can
        // hold moving pictures, do not. Alpha follows the pixel format, and PAL8 counts as having
        // it because its palette entries can be transparent.
        bool interlaced, image, alpha;
        // Bits of one component, not of a whole pixel: RGBA64BE has 16. Without a pixel format it
        // is 0.
        int depth;
    };
    const std::vector<VideoCase> cases{
        {AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE, AV_PIX_FMT_YUV420P10LE, false, false, false, 10},
        {AV_CODEC_ID_H264, AV_FIELD_UNKNOWN, AV_PIX_FMT_YUV420P, false, false, false, 8},
        {AV_CODEC_ID_H264, AV_FIELD_TT, AV_PIX_FMT_YUV420P, true, false, false, 8},
        {AV_CODEC_ID_MPEG2VIDEO, AV_FIELD_BB, AV_PIX_FMT_YUV422P, true, false, false, 8},
        {AV_CODEC_ID_MPEG2VIDEO, AV_FIELD_TB, AV_PIX_FMT_YUV422P, true, false, false, 8},
        {AV_CODEC_ID_MPEG2VIDEO, AV_FIELD_BT, AV_PIX_FMT_YUV422P, true, false, false, 8},
        {AV_CODEC_ID_PNG, AV_FIELD_UNKNOWN, AV_PIX_FMT_RGBA64BE, false, true, true, 16},
        {AV_CODEC_ID_BMP, AV_FIELD_UNKNOWN, AV_PIX_FMT_BGRA, false, true, true, 8},
        {AV_CODEC_ID_TIFF, AV_FIELD_UNKNOWN, AV_PIX_FMT_GRAY16LE, false, true, false, 16},
        {AV_CODEC_ID_MJPEG, AV_FIELD_UNKNOWN, AV_PIX_FMT_YUVJ420P, false, false, false, 8},
        {AV_CODEC_ID_GIF, AV_FIELD_UNKNOWN, AV_PIX_FMT_PAL8, false, false, true, 8},
        {AV_CODEC_ID_APNG, AV_FIELD_UNKNOWN, AV_PIX_FMT_RGBA, false, false, true, 8},
        {AV_CODEC_ID_PRORES, AV_FIELD_TT, AV_PIX_FMT_YUVA444P10LE, true, false, true, 10},
        {AV_CODEC_ID_H264, AV_FIELD_PROGRESSIVE, AV_PIX_FMT_NONE, false, false, false, 0},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(std::string(avcodec_get_name(c.codec)) + " " + std::to_string(c.fieldOrder) + " " +
                     std::to_string(c.pixelFormat));
        const auto parameters = NewParameters();
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = c.codec;
        parameters->field_order = c.fieldOrder;
        parameters->format = c.pixelFormat;
        // The time base is valid, but the frame rate 0/0 stands for "unknown" and is part of what
        // is tested.
        const auto video = boost::dynamic_pointer_cast<Conf::IFormatCodecVideo>(
            FF::FormatCodecFromCodecParameters(*parameters, {1, 90000}, {0, 0}));
        ASSERT_TRUE(video);
        EXPECT_EQ(video->GetInterlaceFlag(), c.interlaced);
        EXPECT_EQ(video->GetImageFlag(), c.image);
        EXPECT_EQ(video->GetAlphaFlag(), c.alpha);
        EXPECT_EQ(video->GetColorDepth(), c.depth);
        // A fresh AVCodecParameters has profile AV_PROFILE_UNKNOWN, sample aspect 0/1.
        EXPECT_FALSE(video->ExistsProfile());
        // An unknown sample aspect of 0/1 becomes square pixels.
        EXPECT_EQ(video->GetFrameInfo().pixelAspect, boost::rational<std::int32_t>(1, 1));
        // 0/0 must arrive as 0/1, because boost::rational throws when it is given a zero
        // denominator.
        EXPECT_EQ(video->GetFrameRate(), boost::rational<std::int64_t>(0, 1));
    }
}

TEST(FormatConversion, ChannelMaskOfLayoutsWithoutNativeOrder)
{
    struct LayoutCase {
        AVChannelOrder order;
        int channels;
        // A 64-bit mask has one bit per channel, so 65 channels cannot be expressed and give 0,
        // the same as no channels.
        Conf::ChannelLayout mask;
    };
    const std::vector<LayoutCase> cases{
        {AV_CHANNEL_ORDER_UNSPEC, 1, AV_CH_LAYOUT_MONO},
        {AV_CHANNEL_ORDER_UNSPEC, 2, AV_CH_LAYOUT_STEREO},
        {AV_CHANNEL_ORDER_UNSPEC, 0, 0},
        // No layout of FFmpeg's: the lowest nine channel bits, FL FR FC LFE BL BR FLC FRC BC.
        {AV_CHANNEL_ORDER_UNSPEC, 9, 0x1FF},
        {AV_CHANNEL_ORDER_UNSPEC, 65, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.channels);
        const auto parameters = NewParameters();
        parameters->codec_type = AVMEDIA_TYPE_AUDIO;
        parameters->codec_id = AV_CODEC_ID_PCM_S16LE;
        parameters->format = AV_SAMPLE_FMT_S16;
        parameters->sample_rate = 8000;
        // Order and count are set by hand, which is enough for an unspecified layout: it has no
        // mask or channel map to fill.
        parameters->ch_layout.order = c.order;
        parameters->ch_layout.nb_channels = c.channels;
        const auto audio = boost::dynamic_pointer_cast<Conf::IFormatCodecAudio>(
            FF::FormatCodecFromCodecParameters(*parameters, {1, 8000}, {0, 1}));
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->GetSampleInfo(), Conf::SampleInfo::Init(Conf::SampleFormats::S16, 8000, c.mask));
    }
}

TEST(FormatConversion, DvbDisplaySizeOnlyForDvbSubtitlesWithASize)
{
    struct SubtitleCase {
        AVCodecID codec;
        int width, height;
        // True only for the DVB codec with both sides given. The row with 0x576 shows that a
        // single missing side drops both values.
        bool dvbSize;
    };
    const std::vector<SubtitleCase> cases{
        {AV_CODEC_ID_DVB_SUBTITLE, 720, 576, true},
        {AV_CODEC_ID_DVB_SUBTITLE, 0, 576, false},
        {AV_CODEC_ID_DVB_SUBTITLE, 0, 0, false},
        {AV_CODEC_ID_DVD_SUBTITLE, 720, 576, false},
    };
    for (const SubtitleCase& c : cases) {
        SCOPED_TRACE(avcodec_get_name(c.codec) + std::string(" ") + std::to_string(c.width));
        const auto parameters = NewParameters();
        parameters->codec_type = AVMEDIA_TYPE_SUBTITLE;
        parameters->codec_id = c.codec;
        parameters->width = c.width;
        parameters->height = c.height;
        const auto subtitle = boost::dynamic_pointer_cast<Conf::IFormatCodecSubtitle>(
            FF::FormatCodecFromCodecParameters(*parameters, {1, 90000}, {0, 1}));
        ASSERT_TRUE(subtitle);
        EXPECT_EQ(subtitle->ExistsDVBWidth(), c.dvbSize);
        EXPECT_EQ(subtitle->ExistsDVBHeight(), c.dvbSize);
        if (c.dvbSize) {
            EXPECT_EQ(subtitle->GetDVBWidth(), 720U);
            EXPECT_EQ(subtitle->GetDVBHeight(), 576U);
            // Converts back into fresh parameters, so the 720 and 576 found there can only come
            // from the description.
            const auto back = NewParameters();
            FF::FormatCodecToCodecParameters(subtitle, back.get());
            EXPECT_EQ(back->width, 720);
            EXPECT_EQ(back->height, 576);
        }
    }
    // Data streams have no kind of description, so the conversion returns null and callers have to
    // check for it.
    const auto data = NewParameters();
    data->codec_type = AVMEDIA_TYPE_DATA;
    EXPECT_FALSE(FF::FormatCodecFromCodecParameters(*data, {1, 1000}, {0, 1}));
}

// Parameters that already hold extradata and a layout get the description's, without leaks.
TEST(FormatConversion, ToParametersReplacesWhatTheyHeld)
{
    const auto parameters = NewParameters();
    // Allocated with FFmpeg's allocator, since FFmpeg's functions will free it. The size set below
    // leaves out the padding.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(64 + AV_INPUT_BUFFER_PADDING_SIZE));
    parameters->extradata_size = 64;
    // Six channels to start with, so a layout that is not replaced shows up in the stereo
    // comparison.
    av_channel_layout_from_mask(&parameters->ch_layout, AV_CH_LAYOUT_5POINT1);

    auto audio = Conf::CreateFormatCodecAudio();
    audio->SetCodecID("aac");
    audio->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLTP, 48000, AV_CH_LAYOUT_STEREO));
    const std::vector<std::uint8_t> config{0x11, 0x90};
    audio->SetExtradata(Media::BlobFF::Create(config.data(), config.size()));
    FF::FormatCodecToCodecParameters(audio, parameters.get());
    EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(parameters->codec_type, AVMEDIA_TYPE_AUDIO);
    // Asserted before two bytes are read from the buffer; the old size of 64 must be gone.
    ASSERT_EQ(parameters->extradata_size, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(parameters->extradata, parameters->extradata + 2), config);
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    EXPECT_EQ(av_channel_layout_compare(&parameters->ch_layout, &stereo), 0);

    // Second pass over the same parameters: a description without extradata and with channel mask
    // 0 must clear the earlier values, not leave them standing.
    audio->SetExtradata(nullptr);
    audio->SetSampleInfo(Conf::SampleInfo::Init(Conf::SampleFormats::FLTP, 48000, 0));
    FF::FormatCodecToCodecParameters(audio, parameters.get());
    EXPECT_EQ(parameters->extradata, nullptr);
    EXPECT_EQ(parameters->extradata_size, 0);
    EXPECT_EQ(parameters->ch_layout.nb_channels, 0);

    // Turns parameters that described audio into video. An unknown codec name gives
    // AV_CODEC_ID_NONE, but the media type still becomes video, because it follows the kind of
    // description and not the codec id.
    auto unknown = Conf::CreateFormatCodecVideo();
    unknown->SetCodecID("no such codec");
    FF::FormatCodecToCodecParameters(unknown, parameters.get());
    EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_NONE);
    EXPECT_EQ(parameters->codec_type, AVMEDIA_TYPE_VIDEO);
}

} // namespace
