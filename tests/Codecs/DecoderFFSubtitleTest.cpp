/*
 * Checks how DecoderFFMPEGSubtitle aligns packet times, cuts or drops packets that overlap earlier
 * ones, and sets up FFmpeg's subtitle decoders when it opens. The decoders here are the real ones,
 * fed with small hand-made packets. The state that links one Decode call to the next is the last
 * end time: a packet's start and duration are rounded to a step taken from the time base, compared
 * with that end, and then usually move it. Flush keeps the last end and Reset clears it, so tests
 * that need a clean start build a new engine.
 */
#include "Codecs/SubtitleTestSupport.h"

#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Exceptions/ProcExceptions.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Proc::Codec::DecoderFFMPEGSubtitle;
using QuodrinTest::BytesPacket;
using QuodrinTest::InspectableSubtitleEngine;
using QuodrinTest::SubtitleFormat;

// Also the value of LastEndTime when no packet has set it, so a computed end must never come out
// equal to it.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An opened SubRip engine; packet times in milliseconds unless the time base says otherwise.
struct SubRipEngine {
    explicit SubRipEngine(std::int64_t timeBaseDen = 1000)
    {
        // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(engine.Open(SubtitleFormat("subrip", timeBaseDen), {ImplNames::FFMPEG}));
    }

    // Decodes a one-line cue; returns the item and leaves the packet for inspection.
    boost::intrusive_ptr<IDataSubtitle> Decode(std::int64_t pts, std::int64_t duration,
                                               const std::string& text = "cue")
    {
        // Kept in a member because a cut is written into the AVPacket itself, and the tests read
        // its pts and duration after the call.
        packet = BytesPacket(text, pts, duration);
        return engine.Decode(packet);
    }

    InspectableSubtitleEngine engine;
    boost::intrusive_ptr<IDataPacket> packet;
};

TEST(DecoderFFMPEGSubtitle, RoundingStepIsAPowerOfTenBelowAHundredthOfTheTicks)
{
    struct Case {
        AVRational timeBase;
        std::int64_t step;
    };
    // The step is the largest power of ten that is not above a hundredth of the ticks per second.
    // For 1/90000 the hundredth is 900, so the step is 100; for 1/1999 it is 19.99, which gives
    // 10. For 1001/30000 there are about 30 ticks per second, so the step is 1; the denominator
    // alone would give 100. A zero or negative part of the time base gives 1, which means no
    // rounding.
    const std::vector<Case> cases{
        {{1, 25}, 1},       {{1, 1000}, 10},          {{1, 90000}, 100}, {{1, 1000000}, 10000},
        {{1, 10000000}, 100000},
        {{1, 199}, 1},      {{1, 200}, 1},            {{1, 1999}, 10},   {{1, 2000}, 10},
        {{0, 1}, 1},        {{1, 0}, 1},              {{-1, 90000}, 1},  {{-1, INT_MIN}, 1},
        {{1001, 30000}, 1}, {{1, INT_MAX}, 10000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecoderFFMPEGSubtitle::GetTimestampRoundingStep(c.timeBase), c.step)
            << c.timeBase.num << "/" << c.timeBase.den;
    }
}

TEST(DecoderFFMPEGSubtitle, RoundToStepRoundsHalvesUpAndSaturates)
{
    struct Case {
        std::int64_t value, step, rounded;
    };
    // Half a step is added and the remainder taken off: 90050 + 50 = 90100 stays, while 90049 + 50
    // = 90099 falls back to 90000. Near the upper limit the addition stops at kMax, whose last two
    // digits are 07, so the result is kMax - 7. A step of 0 returns the value unchanged, as a
    // remainder by zero is undefined.
    const std::vector<Case> cases{
        {90049, 100, 90000},
        {90050, 100, 90100},
        {2994, 10, 2990},
        {2996, 10, 3000},
        {2004, 10, 2000},
        {7, 1, 7},
        {0, 100, 0},
        // (v + h) - ((v + h) mod s), the remainder taking the dividend's sign.
        {-90049, 100, -89900},
        {kMax - 10, 100, kMax - 7},
        {kMax, 100, kMax - 7},
        {kNoTime + 1, 100, kNoTime + 1 + 50 - ((kNoTime + 1 + 50) % 100)},
        {5, 0, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecoderFFMPEGSubtitle::RoundToStep(c.value, c.step), c.rounded) << c.value << " to " << c.step;
    }
}

TEST(DecoderFFMPEGSubtitle, PacketTimesAlignToTheStepOfTheTimeBase)
{
    struct Case {
        std::int64_t timeBaseDen, pts, duration, lastEnd;
    };
    // Start and duration are rounded separately and then added. In the last row 1004 becomes 1000
    // and 2005 becomes 2010, so the end is 3010. At 1/25 the step is 1 and nothing changes.
    const std::vector<Case> cases{
        {90000, 90049, 0, 90000},
        {90000, 90050, 0, 90100},
        {90000, 90050, 90049, 180100},
        {25, 7, 3, 10},
        {1000, 1004, 2005, 3010},
    };
    for (const Case& c : cases) {
        // A new engine for each row, since the last end of one row would cut or drop the packet of
        // the next.
        SubRipEngine s(c.timeBaseDen);
        ASSERT_TRUE(s.Decode(c.pts, c.duration));
        EXPECT_EQ(s.engine.LastEndTime(), c.lastEnd) << c.pts << " in 1/" << c.timeBaseDen;
        EXPECT_EQ(s.packet->GetAVPacket()->pts, c.pts) << "a packet that is not cut keeps its own times";
        EXPECT_EQ(s.packet->GetAVPacket()->duration, c.duration);
    }
}

TEST(DecoderFFMPEGSubtitle, PacketStartingBeforeTheLastEndIsCut)
{
    SubRipEngine s;
    const auto first = s.Decode(1000, 2004);
    ASSERT_TRUE(first);
    EXPECT_EQ(s.engine.LastEndTime(), 3000);
    EXPECT_EQ(first->GetTimeStamp(), 1000000);
    // The subtitle keeps the exact 2004 ms although the last end was computed from the rounded
    // 2000. Rounding serves the comparison and does not alter a packet that is not cut.
    EXPECT_EQ(first->GetDuration(), 2004000);

    // 2994 aligns to 2990, which lies before the last end of 3000. The aligned end is 2990 + 1000
    // = 3990, so the cut packet runs from 3000 for 990 ms.
    const auto second = s.Decode(2994, 1000);
    ASSERT_TRUE(second);
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 3000);
    EXPECT_EQ(s.packet->GetAVPacket()->duration, 990);
    EXPECT_EQ(s.engine.LastEndTime(), 3990);
    EXPECT_EQ(second->GetTimeStamp(), 3000000) << "the subtitle starts at the last end";
    EXPECT_EQ(second->GetDuration(), 990000) << "text subtitles take their end from the cut duration";
    EXPECT_EQ(s.packet->GetTimeStamp(), 2994) << "the packet object's own times stay";
}

TEST(DecoderFFMPEGSubtitle, PacketAligningOntoTheLastEndIsNotCut)
{
    SubRipEngine s;
    ASSERT_TRUE(s.Decode(1000, 2000));
    ASSERT_EQ(s.engine.LastEndTime(), 3000);
    // 2996 aligns to 3000, exactly the last end, so the packet is left whole and its subtitle
    // starts at the exact 2996. Comparing the raw time would have cut it for 4 ms of rounding
    // noise.
    const auto item = s.Decode(2996, 1000);
    ASSERT_TRUE(item);
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 2996);
    EXPECT_EQ(item->GetTimeStamp(), 2996000);
    EXPECT_EQ(s.engine.LastEndTime(), 4000);
}

TEST(DecoderFFMPEGSubtitle, PacketWhollyBeforeTheLastEndIsDropped)
{
    SubRipEngine s;
    ASSERT_TRUE(s.Decode(1000, 3000));
    // The last end is 4000. The first packet ends at 3000. The second aligns to 1500 + 2500 =
    // 4000, which shows that ending exactly on the last end is still a drop.
    for (const auto& [pts, duration] : std::vector<std::pair<std::int64_t, std::int64_t>>{{2000, 1000}, {1500, 2504}}) {
        EXPECT_FALSE(s.Decode(pts, duration)) << pts;
        EXPECT_EQ(s.engine.LastEndTime(), 4000) << "a dropped packet leaves the last end";
    }
    EXPECT_TRUE(s.Decode(1500, 2506)) << "aligned to 1500 + 2510, one tick after the last end";
}

TEST(DecoderFFMPEGSubtitle, ResetForgetsTheLastEndAndFlushKeepsIt)
{
    SubRipEngine s;
    ASSERT_TRUE(s.Decode(5000, 1000));
    s.engine.Flush();
    EXPECT_EQ(s.engine.LastEndTime(), 6000);
    // The packet reaches 6500, beyond the last end of 6000, so it is cut and not dropped.
    ASSERT_TRUE(s.Decode(5500, 1000));
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 6000) << "still cut after a flush";

    s.engine.Reset(1234);
    EXPECT_EQ(s.engine.LastEndTime(), kNoTime);
    EXPECT_EQ(s.engine.m_position, 1234);
    // Before the Reset this packet, from 1000 to 2000, would have been dropped as lying wholly
    // before 6000.
    const auto item = s.Decode(1000, 1000);
    ASSERT_TRUE(item);
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 1000) << "the first packet after a reset is never cut";
    EXPECT_EQ(item->GetTimeStamp(), 1000000);
}

TEST(DecoderFFMPEGSubtitle, PacketThatDecodesToNothingStillMovesTheLastEnd)
{
    SubRipEngine s;
    EXPECT_FALSE(s.Decode(1000, 1000, "\xff\xfe not UTF-8")) << "invalid text fails to decode";
    // The last end moves to 1000 + 1000 although no subtitle came out, so it follows the packets
    // and not the decoded items.
    EXPECT_EQ(s.engine.LastEndTime(), 2000);
    ASSERT_TRUE(s.Decode(1500, 1000));
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 2000);
}

// FFmpeg's duration 0 means "unknown": such a packet is decoded with its own times, and the last
// end becomes the larger of itself and the packet's aligned start.
TEST(DecoderFFMPEGSubtitle, PacketOfUnknownLengthIsNeitherCutNorDropped)
{
    struct Step {
        std::int64_t pts, duration;
        std::int64_t decodedPts; // the AVPacket's pts when decoded
        std::int64_t lastEnd;
    };
    // The rows run in order on one engine, and each depends on the last end left by the row
    // before. In the fourth row 3200 + 500 = 3700 lies beyond 3500, so that packet is cut to start
    // at 3500.
    const std::vector<Step> steps{
        {1000, 2000, 1000, 3000},
        {2500, 0, 2500, 3000}, // before the last end, not dropped; the end stays
        {3504, 0, 3504, 3500}, // after it: the aligned start
        {3200, 500, 3500, 3700}, // a packet with a duration is still cut
        {1000, 0, 1000, 3700},
    };
    SubRipEngine s;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pts);
        EXPECT_TRUE(s.Decode(step.pts, step.duration));
        EXPECT_EQ(s.packet->GetAVPacket()->pts, step.decodedPts);
        EXPECT_EQ(s.engine.LastEndTime(), step.lastEnd);
    }
}

TEST(DecoderFFMPEGSubtitle, PacketWithoutTimeStampIsNeitherAlignedNorCut)
{
    SubRipEngine s;
    ASSERT_TRUE(s.Decode(1000, 1000));
    // AV_NOPTS_VALUE is the smallest 64-bit number. Treated as a time it would lie before every
    // last end and the packet would be dropped.
    const auto item = s.Decode(AV_NOPTS_VALUE, 500);
    ASSERT_TRUE(item);
    EXPECT_EQ(s.packet->GetAVPacket()->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(s.packet->GetAVPacket()->duration, 500);
    EXPECT_EQ(item->GetTimeStamp(), kNoTime);
    EXPECT_EQ(s.engine.LastEndTime(), 2000) << "the last end is left alone";
    ASSERT_TRUE(s.Decode(1500, 1000));
    EXPECT_EQ(s.packet->GetAVPacket()->pts, 2000) << "and still cuts the next packet";
}

TEST(DecoderFFMPEGSubtitle, TimesNearTheLimitsSaturate)
{
    struct Case {
        std::int64_t pts, duration, lastEnd;
    };
    // Each row runs on a fresh engine after a first packet at 0 lasting 1000. A packet that is not
    // cut sets the last end even when it lies earlier (a negative duration).
    const std::vector<Case> cases{
        {kMax - 1, kMax, kMax},
        {kMax, 1000, kMax},
        {kNoTime + 1, -kMax, 1000},
        {5000, kMax, kMax},
        {5000, kNoTime + 1, 5000 + (kNoTime + 8)},
        {500, kNoTime + 1, 1000},
    };
    // In the first two rows the sum stops at kMax instead of wrapping to a negative time. The
    // third and last rows start and end before 1000, so they are dropped and the last end stays.
    // In the fifth row the step of 10 rounds the duration to kNoTime + 8, and since its start of
    // 5000 is not before the last end, even that far earlier end is taken over.
    for (const Case& c : cases) {
        SubRipEngine s;
        ASSERT_TRUE(s.Decode(0, 1000));
        // The result is not checked, because some rows are dropped and others decoded; what counts
        // is the last end.
        s.Decode(c.pts, c.duration);
        EXPECT_EQ(s.engine.LastEndTime(), c.lastEnd) << c.pts << " + " << c.duration;
        // An end equal to kNoTime would read as no last end at all, and the next packet would
        // escape the comparison.
        EXPECT_NE(s.engine.LastEndTime(), kNoTime);
    }
}

// A packet object that exists but has no FFmpeg packet behind it, so a null check on the object
// alone does not catch it.
class PacketWithoutAVPacket final : public RefCountedObject<IDataPacket> {
public:
    std::int64_t GetTimeStamp() const override { return 0; }
    void SetTimeStamp(std::int64_t) override {}
    std::int64_t GetDuration() const override { return 0; }
    void SetDuration(std::int64_t) override {}
    std::int64_t GetDecodeTimeStamp() const override { return 0; }
    bool IsKeyFrame() const override { return true; }
    std::uint32_t GetFlags() const override { return 0; }
    AVPacket* GetAVPacket() const override { return nullptr; }
    boost::intrusive_ptr<IBlob> GetPayload() const override { return nullptr; }
};

TEST(DecoderFFMPEGSubtitle, NullPacketsGiveNothingAndChangeNothing)
{
    SubRipEngine s;
    ASSERT_TRUE(s.Decode(1000, 1000));
    EXPECT_FALSE(s.engine.Decode(nullptr));
    EXPECT_FALSE(s.engine.Decode(new PacketWithoutAVPacket()));
    // Neither call may touch the last end. The second packet reports time 0 and duration 0, and
    // even these must not be used.
    EXPECT_EQ(s.engine.LastEndTime(), 2000);
}

// A PGS display set: presentation composition (one object at 100, 100), window, palette,
// object (4 x 2 pixels of colour 1) and end segments.
std::string PGSDisplaySet()
{
    // The lengths are given explicitly here and below because the data contains zero bytes, at
    // which a plain string literal would end.
    const std::string rle = std::string("\x01\x01\x01\x01\x00\x00\x01\x01\x01\x01\x00\x00", 12);
    std::string objectData = std::string("\x00\x04\x00\x02", 4) + rle;
    // The object data is 4 + 12 = 16 bytes, so its length fits into one char.
    const auto length = static_cast<char>(objectData.size());
    // Each segment is a type byte, the body length in two bytes with the high one first, and the
    // body. A body of 19 bytes gets the length bytes 0x00 and 0x13.
    auto segment = [](char type, const std::string& body) {
        return std::string(1, type) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) +
               body;
    };
    return segment('\x16', std::string("\x07\x80\x04\x38\x10\x00\x00\x80\x00\x00\x01"
                                       "\x00\x00\x00\x00\x00\x64\x00\x64",
                                       19)) +
           segment('\x17', std::string("\x01\x00\x00\x64\x00\x64\x00\x04\x00\x02", 10)) +
           segment('\x14', std::string("\x00\x00\x01\xEB\x80\x80\xFF", 7)) +
           segment('\x15', std::string("\x00\x00\x00\xC0\x00\x00", 6) + length + objectData) + segment('\x80', "");
}

TEST(DecoderFFMPEGSubtitle, PGSSubtitlesAreShownForThreeSeconds)
{
    InspectableSubtitleEngine engine;
    ASSERT_TRUE(engine.Open(SubtitleFormat("hdmv_pgs_subtitle", 90000), {ImplNames::FFMPEG}));
    // 90000 ticks of 1/90000 s are one second, hence the 1000000 microseconds below. The duration
    // of 0 means an unknown length, so the shown time cannot come from the packet.
    const auto item = engine.Decode(BytesPacket(PGSDisplaySet(), 90000, 0));
    ASSERT_TRUE(item);
    const AVSubtitle& subtitle = item->GetAVSubtitle();
    // Must hold before rects[0] is read, so it ends the test on failure.
    ASSERT_EQ(subtitle.num_rects, 1u);
    EXPECT_EQ(subtitle.rects[0]->w, 4);
    EXPECT_EQ(subtitle.end_display_time, 3000u);
    EXPECT_EQ(item->GetTimeStamp(), 1000000 + std::int64_t{subtitle.start_display_time} * 1000);
    // The display times are milliseconds relative to the packet, so the item lasts from the start
    // offset to 3000 ms. The cast to 64 bits keeps the subtraction and the product out of unsigned
    // 32-bit arithmetic.
    EXPECT_EQ(item->GetDuration(), (3000 - std::int64_t{subtitle.start_display_time}) * 1000);
}

TEST(DecoderFFMPEGSubtitle, OpenWithoutDescriptionRaises)
{
    InspectableSubtitleEngine engine;
    try {
        // A missing description raises, while a description for which no decoder is found only
        // makes Open return false.
        engine.Open(nullptr, {ImplNames::FFMPEG});
        FAIL() << "no exception";
    } catch (const FilterException& exception) {
        EXPECT_EQ(*boost::get_error_info<TagDescription>(exception), "Input codec format is null");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(exception), "OpenInternal");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(exception), "Proc/Codecs/Quodrin/DecoderFFSubtitle");
    }
}

TEST(DecoderFFMPEGSubtitle, OpenFailsWithoutADecoder)
{
    InspectableSubtitleEngine engine;
    EXPECT_FALSE(engine.Open(SubtitleFormat(Conf::IFormatCodec::CODEC_ID_NONE), {ImplNames::NVDEC}));
    EXPECT_EQ(engine.GetImplName(), ImplNames::NVDEC);
    // Decode must check for an open decoder itself, since a caller may ignore the false from Open.
    EXPECT_FALSE(engine.Decode(BytesPacket("cue", 0, 10))) << "an engine that did not open decodes nothing";
}

TEST(DecoderFFMPEGSubtitle, OpenSetsThePacketTimeBaseAndTheCharset)
{
    struct Case {
        std::string charset;
        boost::rational<std::int64_t> timeBase;
        const char* expectedCharset;
        AVRational expectedTimeBase;
    };
    // An empty charset and the native marker both leave FFmpeg's own setting untouched, so no
    // conversion takes place. The denominator 2^40 does not fit the int of an AVRational, and the
    // time base then stays at 0/1, FFmpeg's value for unknown.
    const std::vector<Case> cases{
        {"", {1, 1000}, nullptr, {1, 1000}},
        {Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING, {1, 90000}, nullptr, {1, 90000}},
        {"ISO-8859-1", {1, 1000}, "ISO-8859-1", {1, 1000}},
        {"", {1, std::int64_t{1} << 40}, nullptr, {0, 1}},
    };
    for (const Case& c : cases) {
        InspectableSubtitleEngine engine;
        auto format = SubtitleFormat("subrip");
        format->SetCharsetEncoding(c.charset);
        format->SetStreamTimebase(c.timeBase);
        ASSERT_TRUE(engine.Open(format, {ImplNames::DEFAULT})) << c.charset;
        const AVCodecContext& context = engine.Context();
        if (c.expectedCharset == nullptr) {
            EXPECT_EQ(context.sub_charenc, nullptr) << c.charset;
        } else {
            ASSERT_NE(context.sub_charenc, nullptr);
            EXPECT_STREQ(context.sub_charenc, c.expectedCharset);
        }
        EXPECT_EQ(av_cmp_q(context.pkt_timebase, c.expectedTimeBase), 0) << c.charset;
        EXPECT_EQ(context.workaround_bugs, 1);
        // avcodec_open2 leaves the options it does not recognise in the dictionary, so a misspelt
        // option name would show up here as a count above zero.
        EXPECT_EQ(av_dict_count(engine.Options()), 0) << "the decoder took every option";
    }
}

TEST(DecoderFFMPEGSubtitle, DVBDisplaySizeIsTakenOnlyWhenCompleteAndSane)
{
    struct Case {
        std::string codecId;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        std::uint32_t width, height;
        bool opens = true;
    };
    // Each side may be at most 8192, and that value itself is still accepted. If one side is too
    // large, both stay 0, so a width is never kept without its height. The row for dvd_subtitle
    // shows that the size is ignored for other codecs.
    const std::vector<Case> cases{
        {"dvb_subtitle", std::pair{1920u, 1080u}, 1920, 1080},
        {"dvb_subtitle", std::pair{8192u, 8192u}, 8192, 8192},
        {"dvb_subtitle", std::pair{8193u, 1080u}, 0, 0},
        {"dvb_subtitle", std::pair{1920u, 70000u}, 0, 0},
        // Beyond int: the codec parameters carry a negative size, which the decoder refuses.
        {"dvb_subtitle", std::pair{1920u, 0xFFFFFFFFu}, 0, 0, false},
        {"dvb_subtitle", std::nullopt, 0, 0},
        {"dvd_subtitle", std::pair{1920u, 1080u}, 0, 0},
    };
    for (const Case& c : cases) {
        InspectableSubtitleEngine engine;
        auto format = SubtitleFormat(c.codecId, 90000);
        // With no size given, the setter is not called at all, so the format has no display size
        // rather than one of zero.
        if (c.size) {
            format->SetDVBSize(c.size->first, c.size->second);
        }
        EXPECT_EQ(engine.Open(format, {ImplNames::FFMPEG}), c.opens);
        EXPECT_EQ(engine.DVBWidth(), c.width) << c.codecId;
        EXPECT_EQ(engine.DVBHeight(), c.height) << c.codecId;
    }
}

TEST(DecoderFFMPEGSubtitle, SubtitleHeaderBecomesExtradataOnlyWhereThereIsNone)
{
    InspectableSubtitleEngine subrip;
    ASSERT_TRUE(subrip.Open(SubtitleFormat("subrip"), {ImplNames::FFMPEG}));
    const AVCodecContext& context = subrip.Context();
    ASSERT_NE(context.subtitle_header, nullptr) << "text decoders make a default style header";
    // Built from pointer and size, because the header is a counted block and the comparison must
    // cover exactly its bytes.
    const std::string header(reinterpret_cast<const char*>(context.subtitle_header),
                             static_cast<std::size_t>(context.subtitle_header_size));

    auto empty = SubtitleFormat("subrip");
    // The header travels from the opened decoder into a format that need not be the one used for
    // Open.
    subrip.UpdateFormatCodec(empty);
    ASSERT_TRUE(empty->GetExtradata());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty->GetExtradata()->GetData()),
                          empty->GetExtradata()->GetSize()),
              header);

    auto own = SubtitleFormat("subrip");
    const std::string ownBytes = "[Script Info]\n";
    own->SetExtradata(Media::BlobFF::Create(reinterpret_cast<const std::uint8_t*>(ownBytes.data()), ownBytes.size()));
    const auto before = own->GetExtradata();
    subrip.UpdateFormatCodec(own);
    // Compares the pointers, so even replacing the extradata with an equal copy would fail.
    EXPECT_EQ(own->GetExtradata(), before) << "existing extradata is never replaced";

    InspectableSubtitleEngine dvb;
    ASSERT_TRUE(dvb.Open(SubtitleFormat("dvb_subtitle", 90000), {ImplNames::FFMPEG}));
    // A bitmap decoder makes no style header, and the format must then keep a null extradata
    // instead of receiving an empty one.
    auto bitmap = SubtitleFormat("dvb_subtitle", 90000);
    dvb.UpdateFormatCodec(bitmap);
    EXPECT_FALSE(bitmap->GetExtradata()) << "a decoder without a header changes nothing";
}

} // namespace
