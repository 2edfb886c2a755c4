#include "Codecs/SubtitleTestSupport.h"

#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>
#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Media/FileRawStream.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

// Real fixtures through the subtitle stream and engine. The expected values are ffprobe's
// packets and decoded subtitles (of the FFmpeg 7.1 build), run through the engine's rules as
// written out here: times aligned to the step of the time base, a packet starting before the
// previous aligned end cut to start there (or dropped when nothing is left), text subtitles
// ending with their cut packet, DVB subtitles shown at most 3 s.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Media::FileRawStream;
using Korvel::Proc::Codec::DecoderFFMPEGSubtitle;
using Korvel::Proc::Codec::StreamDecoderSubtitle;
using QuodrinTest::DataPath;
using QuodrinTest::InspectableSubtitleEngine;
using QuodrinTest::ProbeEntries;
using QuodrinTest::ProbeNumber;
using QuodrinTest::ProbeSubtitles;

struct Expected {
    std::int64_t timeStamp;
    std::int64_t duration;
    unsigned rects;
    std::string rect; // the first rectangle: geometry of a bitmap, a part of a text's event line
};

std::int64_t StepFor(std::int64_t ticksPerSecond)
{
    // The largest power of ten not above a hundredth of the ticks; 1 below 200 ticks.
    std::int64_t step = 1;
    while (step * 10 * 100 <= ticksPerSecond) {
        step *= 10;
    }
    return step;
}

std::int64_t Nearest(std::int64_t value, std::int64_t step)
{
    return (value + step / 2) / step * step;
}

// The stream's start in ticks: its start_pts, else the format's start time (ffprobe gives neither
// for the Matroska fixtures: 0).
std::int64_t StartTicks(const std::string& path, const ProbeEntries& stream, std::int64_t ticks)
{
    if (const auto startPts = ProbeNumber(stream, "start_pts")) {
        return *startPts;
    }
    const auto format = ProbeSubtitles(path, "-show_entries format=start_time");
    if (format.empty() || format.front().at("start_time") == "N/A") {
        return 0;
    }
    return std::llround(std::stod(format.front().at("start_time")) * static_cast<double>(ticks));
}

// Packet and subtitle times are counted from the stream's start, as the packet source counts them.
std::vector<Expected> ExpectedSubtitles(const std::string& path, bool text, bool dvb,
                                        const std::vector<std::string>& rects)
{
    const auto stream = ProbeSubtitles(path, "-show_entries stream=time_base,start_pts");
    EXPECT_FALSE(stream.empty());
    // A transport stream lists its stream once more under its program.
    const std::string timeBase = stream.back().at("time_base");
    EXPECT_EQ(timeBase.substr(0, 2), "1/");
    const std::int64_t ticks = std::stoll(timeBase.substr(2));
    const std::int64_t step = StepFor(ticks);
    const std::int64_t startTicks = StartTicks(path, stream.back(), ticks);
    const std::int64_t startMicroseconds = startTicks * 1000000 / ticks;

    const auto packets = ProbeSubtitles(path, "-show_entries packet=pts,duration");
    const auto frames =
        ProbeSubtitles(path, "-show_entries subtitle=pts,start_display_time,end_display_time,num_rects");
    EXPECT_EQ(packets.size(), frames.size()) << "each packet decodes to one subtitle";
    EXPECT_EQ(packets.size(), rects.size());

    std::vector<Expected> expected;
    std::optional<std::int64_t> lastEnd;
    for (std::size_t i = 0; i < std::min(packets.size(), frames.size()); ++i) {
        const std::int64_t start = Nearest(*ProbeNumber(packets[i], "pts") - startTicks, step);
        const std::int64_t length = Nearest(ProbeNumber(packets[i], "duration").value_or(0), step);
        std::int64_t pts = *ProbeNumber(frames[i], "pts") - startMicroseconds;
        const std::int64_t shownFrom = *ProbeNumber(frames[i], "start_display_time");
        std::int64_t shownTo = *ProbeNumber(frames[i], "end_display_time");
        if (lastEnd && start < *lastEnd) {
            const std::int64_t cutDuration = start + length - *lastEnd;
            if (cutDuration < 1) {
                continue;
            }
            pts = *lastEnd * 1000000 / ticks;
            if (text) {
                shownTo = cutDuration * 1000 / ticks;
            }
        }
        lastEnd = start + length;
        if (dvb) {
            shownTo = shownFrom + std::min<std::int64_t>(shownTo - shownFrom, 3000);
        }
        const auto rectCount = static_cast<unsigned>(*ProbeNumber(frames[i], "num_rects"));
        expected.push_back({pts + shownFrom * 1000, (shownTo - shownFrom) * 1000, rectCount, rects.at(i)});
    }
    return expected;
}

std::string Describe(const AVSubtitleRect& rect)
{
    if (rect.type == SUBTITLE_BITMAP) {
        return fmt::format("{}x{} at ({}, {})", rect.w, rect.h, rect.x, rect.y);
    }
    return rect.ass != nullptr ? rect.ass : "";
}

boost::intrusive_ptr<IStreamSubtitle> OpenStream(const boost::intrusive_ptr<IStreamRaw>& raw)
{
    std::unique_ptr<Codec::DecoderInternal<IStreamSubtitle>> engine(new DecoderFFMPEGSubtitle(nullptr));
    return StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
}

struct FixtureCase {
    const char* file;
    bool text;
    bool dvb;
    // Per packet: the first rectangle as the fixture script draws or writes it ("" for none).
    std::vector<std::string> rects;
    std::size_t delivered;
};

// Boxes of scripts/make-fixtures.sh: 160 x 32 at (280, 500) and 240 x 40 at (240, 480) on the
// 720 x 576 canvas, and 240 x 40 at (840, 1000) on the 1920 x 1080 one.
const std::string kFirstBox = "160x32 at (280, 500)";
const std::string kSecondBox = "240x40 at (240, 480)";
const std::string kHDBox = "240x40 at (840, 1000)";

TEST(SubtitleFixtures, TimesAndRectanglesFollowFFprobeThroughTheEngineRules)
{
    const std::vector<FixtureCase> cases{
        {"sub_subrip.mkv", true, false, {"First cue", "Second cue\\N{\\i1}in italics{\\i0}", "Third cue & last"}, 3},
        // The third event overlaps the second and ends before it: dropped.
        {"sub_ass.mkv", true, false, {"First event", "Second event\\Nsecond line", "Overlapping"}, 2},
        {"sub_dvdsub.mkv", false, false, {kFirstBox, kSecondBox}, 2},
        // The clearing packet at 2.536 s lasts to 4.08 s in the container, so the second box at
        // 3 s is dropped and the clearing packet at 4.024 s is cut to start at 4.08 s.
        {"sub_dvbsub.mkv", false, true, {kFirstBox, "", kSecondBox, ""}, 3},
        {"sub_dvbsub.ts", false, true, {kFirstBox, "", kSecondBox, ""}, 4},
        // Drawn for 1920 x 1080 (the stream says so): left as drawn, not scaled again.
        {"sub_dvbsub_hd.ts", false, true, {kHDBox, ""}, 2},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = DataPath(c.file);
        const std::vector<Expected> expected = ExpectedSubtitles(path, c.text, c.dvb, c.rects);
        ASSERT_EQ(expected.size(), c.delivered);
        const auto stream = OpenStream(FileRawStream::Open(path, AVMEDIA_TYPE_SUBTITLE));
        std::vector<boost::intrusive_ptr<IDataSubtitle>> items;
        while (auto item = stream->Read()) {
            items.push_back(item);
        }
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const AVSubtitle& subtitle = items[i]->GetAVSubtitle();
            EXPECT_EQ(items[i]->GetTimeStamp(), expected[i].timeStamp) << i;
            EXPECT_EQ(items[i]->GetDuration(), expected[i].duration) << i;
            ASSERT_EQ(subtitle.num_rects, expected[i].rects) << i;
            if (subtitle.num_rects == 0) {
                EXPECT_EQ(expected[i].rect, "") << i;
                continue;
            }
            const std::string rect = Describe(*subtitle.rects[0]);
            if (c.text) {
                EXPECT_NE(rect.find(expected[i].rect), std::string::npos) << rect;
            } else {
                EXPECT_EQ(rect, expected[i].rect) << i;
            }
        }
    }
}

TEST(SubtitleFixtures, TextStreamsGetAStyleHeaderAsExtradata)
{
    const auto assEntries = ProbeSubtitles(DataPath("sub_ass.mkv"), "-show_entries stream=extradata_size");
    const std::int64_t assHeaderSize = *ProbeNumber(assEntries.at(0), "extradata_size");

    const auto subrip = OpenStream(FileRawStream::Open(DataPath("sub_subrip.mkv"), AVMEDIA_TYPE_SUBTITLE));
    const auto subripFormat = subrip->GetOutputFormat();
    ASSERT_TRUE(subripFormat->GetExtradata()) << "SubRip brings none; the decoder's default header";
    const std::string header(reinterpret_cast<const char*>(subripFormat->GetExtradata()->GetData()),
                             subripFormat->GetExtradata()->GetSize());
    EXPECT_EQ(header.rfind("[Script Info]", 0), 0u) << header;
    EXPECT_NE(header.find("[V4+ Styles]"), std::string::npos);
    EXPECT_NE(header.find("[Events]"), std::string::npos);
    EXPECT_FALSE(subripFormat->GetLosslessFlag());

    const auto raw = FileRawStream::Open(DataPath("sub_ass.mkv"), AVMEDIA_TYPE_SUBTITLE);
    const auto ass = OpenStream(raw);
    const auto assFormat = ass->GetOutputFormat();
    ASSERT_TRUE(assFormat->GetExtradata());
    EXPECT_EQ(static_cast<std::int64_t>(assFormat->GetExtradata()->GetSize()), assHeaderSize);
    const auto own = raw->GetFormatCodecBase()->GetExtradata();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(assFormat->GetExtradata()->GetData()), assHeaderSize),
              std::string(reinterpret_cast<const char*>(own->GetData()), own->GetSize()))
        << "ASS keeps its own header";

    // The transport stream's subtitling descriptor (page ids) is the DVB stream's extradata.
    const auto dvbRaw = FileRawStream::Open(DataPath("sub_dvbsub.ts"), AVMEDIA_TYPE_SUBTITLE);
    const auto dvbOwn = dvbRaw->GetFormatCodecBase()->GetExtradata();
    ASSERT_TRUE(dvbOwn);
    const auto dvbFormat = OpenStream(dvbRaw)->GetOutputFormat();
    ASSERT_TRUE(dvbFormat->GetExtradata());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dvbFormat->GetExtradata()->GetData()),
                          dvbFormat->GetExtradata()->GetSize()),
              std::string(reinterpret_cast<const char*>(dvbOwn->GetData()), dvbOwn->GetSize()));
    const auto dvd = OpenStream(FileRawStream::Open(DataPath("sub_dvdsub.mkv"), AVMEDIA_TYPE_SUBTITLE));
    const auto dvdOwn = FileRawStream::Open(DataPath("sub_dvdsub.mkv"), AVMEDIA_TYPE_SUBTITLE)
                            ->GetFormatCodecBase()
                            ->GetExtradata();
    ASSERT_TRUE(dvdOwn) << "the VobSub palette";
    EXPECT_EQ(dvd->GetOutputFormat()->GetExtradata()->GetSize(), dvdOwn->GetSize())
        << "bitmap decoders have no header to add";
}

class TemporaryFile {
public:
    TemporaryFile(const std::string& suffix, const std::string& contents)
        : m_path((std::filesystem::temp_directory_path() /
                  ("quodrin_subtitle_" + std::to_string(getpid()) + suffix))
                     .string())
    {
        std::ofstream(m_path, std::ios::binary) << contents;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    ~TemporaryFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(SubtitleFixtures, CharsetConvertsLatin1SubRipToUTF8)
{
    const TemporaryFile srt(".srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9 cr\xe8me br\xfbl\xe9\x65\n\n");
    struct Case {
        std::string charset;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"ISO-8859-1", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65"},
        {"CP1252", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65"},
        // Unconverted, the bytes are not UTF-8 and the decoder refuses them.
        {"", std::nullopt},
        {Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto raw = FileRawStream::Open(srt.Path(), AVMEDIA_TYPE_SUBTITLE);
        const auto source = boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase());
        ASSERT_TRUE(source);
        EXPECT_EQ(source->GetCharsetEncoding(), "") << "a SubRip file does not say";
        auto format = source->Clone();
        format->SetCharsetEncoding(c.charset);
        InspectableSubtitleEngine engine;
        ASSERT_TRUE(engine.Open(format, {ImplNames::FFMPEG})) << c.charset;
        const auto item = engine.Decode(raw->ReadPacket());
        if (!c.text) {
            EXPECT_FALSE(item) << c.charset;
            continue;
        }
        ASSERT_TRUE(item) << c.charset;
        ASSERT_EQ(item->GetAVSubtitle().num_rects, 1u);
        const std::string line = item->GetAVSubtitle().rects[0]->ass;
        EXPECT_NE(line.find(*c.text), std::string::npos) << c.charset << ": " << line;
        EXPECT_EQ(item->GetTimeStamp(), 1000000);
        EXPECT_EQ(item->GetDuration(), 1000000);
    }
}

// An engine over a fixture's description with a display size of the test's choosing.
struct DVBEngine {
    DVBEngine(const std::string& file, std::uint32_t width, std::uint32_t height)
        : raw(FileRawStream::Open(DataPath(file), AVMEDIA_TYPE_SUBTITLE))
    {
        auto format =
            boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase())->Clone();
        format->SetDVBSize(width, height);
        EXPECT_TRUE(engine.Open(format, {ImplNames::FFMPEG}));
    }

    boost::intrusive_ptr<FileRawStream> raw;
    InspectableSubtitleEngine engine;
};

// The resize's arithmetic: ((int)(v * scale) + 1) & 0xFFFE.
int Scaled(int value, double scale)
{
    return (static_cast<int>(value * scale) + 1) & 0xFFFE;
}

TEST(SubtitleFixtures, SDBitmapsAreScaledToTheDisplayAndHDBitmapsStayAsDrawn)
{
    const double sx = 1920.0 / 720;
    const double sy = 1080.0 / 576;
    struct Case {
        const char* file;
        std::string rect;
    };
    const std::vector<Case> cases{
        {"sub_dvbsub.ts",
         fmt::format("{}x{} at ({}, {})", Scaled(160, sx), Scaled(32, sy), Scaled(280, sx), Scaled(500, sy))},
        {"sub_dvbsub.mkv",
         fmt::format("{}x{} at ({}, {})", Scaled(160, sx), Scaled(32, sy), Scaled(280, sx), Scaled(500, sy))},
        // Scaled again it would be 640 x 74 at (1280, 1006): most of it outside the picture.
        {"sub_dvbsub_hd.ts", kHDBox},
    };
    for (const Case& c : cases) {
        DVBEngine s(c.file, 1920, 1080);
        const auto item = s.engine.Decode(s.raw->ReadPacket());
        ASSERT_TRUE(item) << c.file;
        ASSERT_EQ(item->GetAVSubtitle().num_rects, 1u) << c.file;
        const AVSubtitleRect& rect = *item->GetAVSubtitle().rects[0];
        EXPECT_EQ(Describe(rect), c.rect) << c.file;
        EXPECT_EQ(rect.linesize[0], rect.w) << c.file;
        EXPECT_GE(rect.nb_colors, 2) << c.file;
    }
}

TEST(SubtitleFixtures, DVBDisplayTimeIsCappedAtThreeSeconds)
{
    // The page time-out (seconds) of the fixture's first page composition sets the decoded end.
    struct Case {
        std::uint8_t timeOut;
        std::uint32_t end;
    };
    const std::vector<Case> cases{{2, 2000}, {3, 3000}, {10, 3000}, {30, 3000}, {255, 3000}};
    for (const Case& c : cases) {
        DVBEngine s("sub_dvbsub.mkv", 720, 576);
        const auto packet = s.raw->ReadPacket();
        AVPacket* avPacket = packet->GetAVPacket();
        ASSERT_EQ(av_packet_make_writable(avPacket), 0);
        std::uint8_t* segment = avPacket->data;
        while (segment + 6 < avPacket->data + avPacket->size && segment[1] != 0x10) {
            segment += 6 + ((segment[4] << 8) | segment[5]);
        }
        ASSERT_EQ(segment[1], 0x10) << "page composition segment";
        segment[6] = c.timeOut;
        const auto item = s.engine.Decode(packet);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetAVSubtitle().start_display_time, 0u);
        EXPECT_EQ(item->GetAVSubtitle().end_display_time, c.end) << int{c.timeOut};
        EXPECT_EQ(item->GetDuration(), std::int64_t{c.end} * 1000);
    }
}

// Makes av_malloc refuse sizes above the limit while it lives.
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t limit) { av_max_alloc(limit); }
    AllocationLimit(const AllocationLimit&) = delete;
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
};

TEST(SubtitleFixtures, FailedResizeRaisesAndFreesTheDecodedSubtitle)
{
    // 160 x 32 scaled for 8192 x 8192 needs a bitmap of about 830 kB; decoding needs far less.
    DVBEngine s("sub_dvbsub.mkv", 8192, 8192);
    const auto packet = s.raw->ReadPacket();
    {
        AllocationLimit limit(200000);
        EXPECT_THROW(s.engine.Decode(packet), Core::MemoryException);
    }
    EXPECT_TRUE(s.engine.Decode(s.raw->ReadPacket())) << "the next packet decodes normally";
}

// Every packet of the fixtures truncated or with flipped bytes, and descriptions with garbage
// extradata: each decodes to something or to nothing, never to a crash (run under the
// sanitizers). The DVB streams are scaled as well, so the corrections see the damage too.
TEST(SubtitleFixtures, DamagedInputDecodesOrIsSkipped)
{
    struct Damage {
        const char* name;
        std::function<std::string(const std::string&)> apply;
    };
    const std::vector<Damage> damages{
        {"half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
        {"last byte lost", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
        {"one byte", [](const std::string& b) { return b.substr(0, 1); }},
        {"every seventh byte flipped",
         [](std::string b) {
             for (std::size_t i = 0; i < b.size(); i += 7) {
                 b[i] = static_cast<char>(~b[i]);
             }
             return b;
         }},
        {"lengths maxed",
         [](std::string b) {
             for (std::size_t i = 4; i + 1 < b.size(); i += 11) {
                 b[i] = '\xFF';
                 b[i + 1] = '\xFF';
             }
             return b;
         }},
    };
    const std::string garbage = "\xFF\x00[Script Info]\npalette: zz, 12\nsize: 99999x99999\n\xEE";
    for (const char* file :
         {"sub_subrip.mkv", "sub_ass.mkv", "sub_dvdsub.mkv", "sub_dvbsub.mkv", "sub_dvbsub.ts", "sub_dvbsub_hd.ts"}) {
        for (const bool garbageExtradata : {false, true}) {
            const auto raw = FileRawStream::Open(DataPath(file), AVMEDIA_TYPE_SUBTITLE);
            std::vector<std::string> payloads;
            while (const auto packet = raw->ReadPacket()) {
                const AVPacket* avPacket = packet->GetAVPacket();
                payloads.emplace_back(reinterpret_cast<const char*>(avPacket->data),
                                      static_cast<std::size_t>(avPacket->size));
            }
            auto format =
                boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase())->Clone();
            format->SetDVBSize(1920, 1080);
            if (garbageExtradata) {
                format->SetExtradata(Media::BlobFF::Create(reinterpret_cast<const std::uint8_t*>(garbage.data()),
                                                           garbage.size()));
            }
            for (const Damage& damage : damages) {
                InspectableSubtitleEngine engine;
                if (!engine.Open(format, {ImplNames::FFMPEG})) {
                    continue;
                }
                std::int64_t pts = 0;
                for (const std::string& payload : payloads) {
                    const auto item = engine.Decode(QuodrinTest::BytesPacket(damage.apply(payload), pts += 1000, 500));
                    if (item && item->GetAVSubtitle().num_rects > 0 && item->GetAVSubtitle().rects[0]->data[0]) {
                        const AVSubtitleRect& rect = *item->GetAVSubtitle().rects[0];
                        EXPECT_GE(rect.linesize[0], rect.w) << file << ", " << damage.name;
                    }
                }
            }
        }
    }
}

} // namespace
