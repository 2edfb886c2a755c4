/*
 * Decodes subtitle fixtures and small made-up inputs with the FFmpeg subtitle decoder and compares
 * times, rectangles, text and extradata with known values. Some tests go through the whole stream,
 * raw source to engine to Read(); others feed packets straight to an inspectable engine, to alter
 * a packet first or to look at the engine's last end time. Where a test changes the format
 * description, it clones the const one of the raw source, sets the charset, display size or
 * extradata on the clone, and opens the engine with it afterwards. Item times are in microseconds,
 * while the restamped packets count in milliseconds. An engine carries its last end time from
 * packet to packet, so independent cases use an engine of their own.
 */
#include "Codecs/SubtitleTestSupport.h"
#include "Support/SubtitleFixtureTable.h"

#include <Proc/Codecs/CodecBase/StreamDecoderSubtitle.h>
#include <Proc/Codecs/Quodrin/DecoderFFSubtitle.h>

#include <Korvel/Exceptions/CoreException.h>
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/FileRawStream.h>

#include <boost/exception/get_error_info.hpp>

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
#include <utility>
#include <vector>

#include <unistd.h>

// Real fixtures through the subtitle stream and engine; the expected values are ffprobe's, in
// the table of Support/SubtitleFixtureTable.h.
namespace {

using namespace Korvel;
using namespace Korvel::Proc;
using Korvel::Media::FileRawStream;
using Korvel::Proc::Codec::DecoderFFMPEGSubtitle;
using Korvel::Proc::Codec::StreamDecoderSubtitle;
using QuodrinTest::DataPath;
using QuodrinTest::InspectableSubtitleEngine;
using QuodrinTest::kHDBox;
using QuodrinTest::ProbeNumber;
using QuodrinTest::ProbeSubtitles;
using QuodrinTest::SubtitleFixture;
using QuodrinTest::SubtitleRow;

// Gives a rectangle the textual form used by the expected values: size and position for a bitmap,
// the ASS line for anything else. A text rectangle without a line gives an empty string, because
// building a std::string from a null pointer is undefined.
std::string Describe(const AVSubtitleRect& rect)
{
    if (rect.type == SUBTITLE_BITMAP) {
        return fmt::format("{}x{} at ({}, {})", rect.w, rect.h, rect.x, rect.y);
    }
    return rect.ass != nullptr ? rect.ass : "";
}

// Puts a new FFmpeg engine and the given raw source into a decoder stream, naming FFMPEG as the
// only implementation. Callers that want to compare with the source's own format keep their
// pointer to raw.
boost::intrusive_ptr<IStreamSubtitle> OpenStream(const boost::intrusive_ptr<IStreamRaw>& raw)
{
    std::unique_ptr<Codec::DecoderInternal<IStreamSubtitle>> engine(new DecoderFFMPEGSubtitle(nullptr));
    return StreamDecoderSubtitle::Create(raw, engine, {ImplNames::FFMPEG});
}

// Compares the times, the number of rectangles and the first rectangle; further rectangles are
// only counted. A failed ASSERT leaves just this function, so the calling test carries on with its
// next item.
void ExpectItem(const IDataSubtitle& item, const SubtitleRow& row)
{
    const AVSubtitle& subtitle = item.GetAVSubtitle();
    EXPECT_EQ(item.GetTimeStamp(), row.time);
    EXPECT_EQ(item.GetDuration(), row.duration);
    ASSERT_EQ(subtitle.num_rects, row.rects);
    // A clearing subtitle has no rectangles, so rects[0] must not be touched.
    if (subtitle.num_rects == 0) {
        return;
    }
    const std::string rect = Describe(*subtitle.rects[0]);
    if (subtitle.rects[0]->type == SUBTITLE_BITMAP) {
        EXPECT_EQ(rect, row.rect);
    } else {
        // The ASS line holds other fields besides the text, so the expected text need only occur
        // in it, while a bitmap's description has to match exactly.
        EXPECT_NE(rect.find(row.rect), std::string::npos) << rect;
    }
}

TEST(SubtitleFixtures, TimesAndRectanglesAreFFprobesOnTheFilesTimeLine)
{
    for (const SubtitleFixture& fixture : QuodrinTest::SubtitleFixtures()) {
        SCOPED_TRACE(fixture.file);
        const auto stream = OpenStream(FileRawStream::Open(DataPath(fixture.file), AVMEDIA_TYPE_SUBTITLE));
        std::vector<boost::intrusive_ptr<IDataSubtitle>> items;
        // Read() returns null at the end of the stream, which ends the loop.
        while (auto item = stream->Read()) {
            items.push_back(item);
        }
        // Has to be an ASSERT: the loop below indexes the rows by item, and a surplus item would
        // read past them.
        ASSERT_EQ(items.size(), fixture.rows.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            ExpectItem(*items[i], fixture.rows[i]);
        }
    }
}

// A seek into a subtitle that spans several packets delivers the subtitle showing at the target
// with its own time (the rows of the fixture table), and lands on it.
TEST(SubtitleFixtures, SeekIntoADisplaySetDeliversItsPicture)
{
    struct Case {
        const char* file;
        std::int64_t target;
        std::size_t row; // of the fixture's table: the first subtitle after the seek
    };
    // Each target lies inside a subtitle and not at its start. In sub_dvbsub.mkv the third packet
    // begins at 3000 ms and ends at about 4020 ms, so 3500000 microseconds falls within it and row
    // 2 is expected.
    const std::vector<Case> cases{
        {"sub_pgs.sup", 7500000, 2}, // half a second into the second picture
        {"sub_pgs.sup", 500000, 0},
        {"sub_dvbsub.mkv", 3500000, 2},
        {"av_dvbsub_after.ts", 3500000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.target));
        const auto& fixtures = QuodrinTest::SubtitleFixtures();
        // The table is searched by file name. Wrapping the name in std::string makes the
        // comparison one of characters, not of pointers.
        const auto fixture = std::find_if(fixtures.begin(), fixtures.end(),
                                          [&](const SubtitleFixture& f) { return std::string(f.file) == c.file; });
        ASSERT_NE(fixture, fixtures.end());
        const auto stream = OpenStream(FileRawStream::Open(DataPath(c.file), AVMEDIA_TYPE_SUBTITLE));
        // The order is Seek, then PrepareAfterSeek, then Read. The item read must carry its own
        // start time, which is earlier than the target, so it is checked against the unchanged
        // table row.
        stream->Seek(c.target, nullptr);
        EXPECT_TRUE(stream->PrepareAfterSeek()) << "the subtitle starts before the target";
        const auto item = stream->Read();
        ASSERT_TRUE(item);
        ExpectItem(*item, fixture->rows.at(c.row));
    }
}

// Compares the extradata of the output format with that of the source for four kinds of subtitle:
// SubRip gains a header, while ASS, DVB and DVD subtitles keep what the container brought.
TEST(SubtitleFixtures, TextStreamsGetAStyleHeaderAsExtradata)
{
    // The header size is probed from the file at run time, so the expectation follows the fixture
    // if that is ever regenerated.
    const auto assEntries = ProbeSubtitles(DataPath("sub_ass.mkv"), "-show_entries stream=extradata_size");
    const std::int64_t assHeaderSize = *ProbeNumber(assEntries.at(0), "extradata_size");

    const auto subrip = OpenStream(FileRawStream::Open(DataPath("sub_subrip.mkv"), AVMEDIA_TYPE_SUBTITLE));
    const auto subripFormat = subrip->GetOutputFormat();
    ASSERT_TRUE(subripFormat->GetExtradata()) << "SubRip brings none; the decoder's default header";
    // Built from pointer and size, since extradata is a block of bytes with its own length and
    // need not end in a zero.
    const std::string header(reinterpret_cast<const char*>(subripFormat->GetExtradata()->GetData()),
                             subripFormat->GetExtradata()->GetSize());
    // With position 0, rfind can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(header.rfind("[Script Info]", 0), 0u) << header;
    EXPECT_NE(header.find("[V4+ Styles]"), std::string::npos);
    EXPECT_NE(header.find("[Events]"), std::string::npos);
    EXPECT_FALSE(subripFormat->GetLosslessFlag());

    // The raw stream stays in a variable so that its own extradata can be compared with the
    // decoder's further down.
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
    // Taken from the source before decoding is set up, and asserted to exist, so that the
    // comparison below cannot pass on two missing blobs.
    const auto dvbOwn = dvbRaw->GetFormatCodecBase()->GetExtradata();
    ASSERT_TRUE(dvbOwn);
    const auto dvbFormat = OpenStream(dvbRaw)->GetOutputFormat();
    ASSERT_TRUE(dvbFormat->GetExtradata());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dvbFormat->GetExtradata()->GetData()),
                          dvbFormat->GetExtradata()->GetSize()),
              std::string(reinterpret_cast<const char*>(dvbOwn->GetData()), dvbOwn->GetSize()));
    const auto dvd = OpenStream(FileRawStream::Open(DataPath("sub_dvdsub.mkv"), AVMEDIA_TYPE_SUBTITLE));
    // The file is opened a second time because the first raw stream went straight into OpenStream
    // and no pointer to it was kept.
    const auto dvdOwn = FileRawStream::Open(DataPath("sub_dvdsub.mkv"), AVMEDIA_TYPE_SUBTITLE)
                            ->GetFormatCodecBase()
                            ->GetExtradata();
    ASSERT_TRUE(dvdOwn) << "the VobSub palette";
    EXPECT_EQ(dvd->GetOutputFormat()->GetExtradata()->GetSize(), dvdOwn->GetSize())
        << "bitmap decoders have no header to add";
}

// A file in the temporary directory that exists as long as the object does. The process id in its
// name keeps test processes running side by side apart; within one process, objects alive together
// need different suffixes, or they share one path.
class TemporaryFile {
public:
    TemporaryFile(const std::string& suffix, const std::string& contents)
        : m_path((std::filesystem::temp_directory_path() /
                  ("quodrin_subtitle_" + std::to_string(getpid()) + suffix))
                     .string())
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before anybody opens it. Binary mode keeps the bytes as given.
        std::ofstream(m_path, std::ios::binary) << contents;
    }
    // A copy would delete the file in its destructor while the first object still refers to it.
    TemporaryFile(const TemporaryFile&) = delete;
    ~TemporaryFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(SubtitleFixtures, CharsetConvertsLatin1SubRipToUTF8)
{
    // The last letter is written \x65 because a hex escape takes in every hex digit that follows:
    // "\xe9e" would be read as one oversized escape, not as \xe9 and an e.
    const TemporaryFile srt(".srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9 cr\xe8me br\xfbl\xe9\x65\n\n");
    struct Case {
        std::string charset;
        std::optional<std::string> text;
    };
    // The two named charsets agree on the accented bytes used here, hence the same result: 0xE9
    // becomes C3 A9, 0xE8 becomes C3 A8 and 0xFB becomes C3 BB.
    const std::vector<Case> cases{
        {"ISO-8859-1", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65"},
        {"CP1252", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65"},
        // Unconverted, the bytes are not UTF-8 and the decoder refuses them.
        {"", std::nullopt},
        {Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING, std::nullopt},
    };
    for (const Case& c : cases) {
        // Opened anew for each case, since reading the single cue uses the source up.
        const auto raw = FileRawStream::Open(srt.Path(), AVMEDIA_TYPE_SUBTITLE);
        const auto source = boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase());
        ASSERT_TRUE(source);
        EXPECT_EQ(source->GetCharsetEncoding(), "") << "a SubRip file does not say";
        // The source's description is const, so the charset goes into a clone, and it must be
        // there before Open is called.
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
        // The cue runs from 1 s to 2 s, so start and duration are both one million microseconds.
        EXPECT_EQ(item->GetTimeStamp(), 1000000);
        EXPECT_EQ(item->GetDuration(), 1000000);
    }
}

// The DVB pages of sub_dvbsub.mkv (box, clearing page, box) restamped: a subtitle without
// rectangles leaves the last end at the start it was decoded from (its aligned start, or the end
// it was cut to), so the box after it is neither cut nor dropped.
TEST(SubtitleFixtures, EmptySubtitleTakesNoTime)
{
    // The packet's stamps and length as fed in, followed by what is expected after decoding. All
    // times here are in milliseconds.
    struct Packet {
        std::int64_t pts, duration;
        unsigned rects;
        std::int64_t decodedPts; // the AVPacket's pts when decoded
        std::int64_t lastEnd;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets; // the fixture's packets 0, 1 and 2, in 1/1000
    };
    // Expected ends are rounded to tens: 1000 + 1536 = 2536 gives 2540, and 3000 + 1024 = 4024
    // gives 4020. In the second case the clearing page at 2000 is moved to 2540; were its 2000 ms
    // counted, the box at 2600 would lie wholly inside it. In the third the last end goes back
    // from 2540 to 2000, so the box at 2300 keeps its start.
    const std::vector<Case> cases{
        {"as in the file",
         {{1000, 1536, 1, 1000, 2540}, {2536, 1536, 0, 2536, 2540}, {3000, 1024, 1, 3000, 4020}}},
        {"the clearing page cut",
         {{1000, 1536, 1, 1000, 2540}, {2000, 2000, 0, 2540, 2540}, {2600, 1024, 1, 2600, 3620}}},
        {"the clearing page of unknown length",
         {{1000, 1536, 1, 1000, 2540}, {2000, 0, 0, 2000, 2000}, {2300, 1024, 1, 2300, 3320}}},
    };
    const auto raw = FileRawStream::Open(DataPath("sub_dvbsub.mkv"), AVMEDIA_TYPE_SUBTITLE);
    // The bytes are copied out once, so that every case can wrap them in new packets with its own
    // stamps.
    std::vector<std::string> payloads;
    while (const auto packet = raw->ReadPacket()) {
        payloads.emplace_back(reinterpret_cast<const char*>(packet->GetAVPacket()->data),
                              static_cast<std::size_t>(packet->GetAVPacket()->size));
    }
    // The cases use the first three payloads only; the exact count makes sure the fixture is still
    // the one they were written for.
    ASSERT_EQ(payloads.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, because the last end time left by one case would cut the
        // first box of the next.
        InspectableSubtitleEngine engine;
        ASSERT_TRUE(engine.Open(boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase())
                                    ->Clone(),
                                {ImplNames::FFMPEG}));
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const Packet& p = c.packets[i];
            const auto packet = QuodrinTest::BytesPacket(payloads[i], p.pts, p.duration);
            const auto item = engine.Decode(packet);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->GetAVSubtitle().num_rects, p.rects);
            // Decode writes a corrected start into the packet itself, so the packet is examined
            // after the call: in the second case its 2000 has become 2540.
            EXPECT_EQ(packet->GetAVPacket()->pts, p.decodedPts);
            EXPECT_EQ(item->GetTimeStamp(), p.decodedPts * 1000);
            EXPECT_EQ(engine.LastEndTime(), p.lastEnd);
        }
    }
}

// Raw SubRip in single-byte encodings, with the character set named through the packet source.
// Expected: `ffmpeg [-sub_charenc NAME] -i FILE -f srt -` of the 7.1 build; without a name
// FFmpeg refuses the two cues that are not UTF-8, and so does the decoder.
TEST(SubtitleFixtures, TextCharsetNamedThroughThePacketSource)
{
    struct Case {
        const char* file;
        const char* charset;
        std::vector<std::pair<std::int64_t, std::string>> cues; // time, text
    };
    const std::string plain = "Plain ASCII";
    const std::vector<Case> cases{
        {"sub_latin1.srt", "ISO-8859-1",
         {{1000000, plain}, {2000000, "Caf\u00e9 cr\u00e8me"}, {3000000, "Gr\u00fc\u00dfe aus K\u00f6ln"}}},
        {"sub_cp1252.srt", "CP1252",
         {{1000000, plain},
          {2000000, "\u201cQuoted\u201d \u2013 20 \u20ac"},
          {3000000, "Na\u00efve fa\u00e7ade"}}},
        {"sub_cp1251.srt", "CP1251",
         {{1000000, plain},
          {2000000, "\u041f\u0440\u0438\u0432\u0435\u0442"},
          {3000000, "\u0401\u043b\u043a\u0430 \u2116 5"}}},
        {"sub_latin1.srt", "", {{1000000, plain}}},
        {"sub_cp1251.srt", "", {{1000000, plain}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.charset);
        // Here the charset is given to the source when it is opened and has to reach the decoder
        // through the format description, without the test setting it there.
        const auto raw = FileRawStream::Open(DataPath(c.file), AVMEDIA_TYPE_SUBTITLE, 0, c.charset);
        const auto format = boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase());
        ASSERT_TRUE(format);
        EXPECT_EQ(format->GetCharsetEncoding(), c.charset);
        const auto stream = OpenStream(raw);
        for (const auto& [time, text] : c.cues) {
            const auto item = stream->Read();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->GetTimeStamp(), time);
            EXPECT_EQ(item->GetDuration(), 500000);
            ASSERT_EQ(item->GetAVSubtitle().num_rects, 1u);
            const std::string line = item->GetAVSubtitle().rects[0]->ass;
            // The two commas end the fields before the text and so fix where it starts; a longer
            // text with the same ending would not pass.
            EXPECT_TRUE(line.ends_with(",," + text)) << line;
        }
        // Nothing may follow the listed cues. For the cases without a charset this shows that
        // refused cues are passed over and not delivered as empty items.
        EXPECT_FALSE(stream->Read());
    }

    // A try block and not EXPECT_THROW, because the description attached to the exception is
    // examined too.
    try {
        FileRawStream::Open(DataPath("sub_latin1.srt"), AVMEDIA_TYPE_SUBTITLE, 0, "NO-SUCH-CHARSET");
        ADD_FAILURE() << "a character set iconv does not know";
    } catch (const Exception& error) {
        // Yields a null pointer if the exception carries no description, so that is asserted
        // before the text is searched.
        const std::string* description = boost::get_error_info<TagDescription>(error);
        ASSERT_NE(description, nullptr);
        EXPECT_NE(description->find("'NO-SUCH-CHARSET'"), std::string::npos) << *description;
    }
    EXPECT_NO_THROW(FileRawStream::Open(DataPath("av_dvbsub_after.ts"), AVMEDIA_TYPE_SUBTITLE, 0, "NO-SUCH-CHARSET"))
        << "bitmap subtitles have no character set";
    const auto matroska = FileRawStream::Open(DataPath("sub_subrip.mkv"), AVMEDIA_TYPE_SUBTITLE, 0, "CP1252");
    EXPECT_EQ(boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(matroska->GetFormatCodecBase())
                  ->GetCharsetEncoding(),
              "CP1252")
        << "the caller's name takes the place of the container's";
}

// An engine over a fixture's description with a display size of the test's choosing.
struct DVBEngine {
    DVBEngine(const std::string& file, std::uint32_t width, std::uint32_t height)
        : raw(FileRawStream::Open(DataPath(file), AVMEDIA_TYPE_SUBTITLE))
    {
        // The display size is set on the clone before the engine is opened with it; raw is
        // initialised by then and still stands at its first packet.
        auto format =
            boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(raw->GetFormatCodecBase())->Clone();
        format->SetDVBSize(width, height);
        // Google Test's fatal assertions return from the function and cannot be used in a
        // constructor, hence EXPECT.
        EXPECT_TRUE(engine.Open(format, {ImplNames::FFMPEG}));
    }

    boost::intrusive_ptr<FileRawStream> raw;
    InspectableSubtitleEngine engine;
};

// The resize's arithmetic: ((int)(v * scale) + 1) & 0xFFFE.
int Scaled(int value, double scale)
{
    // The product is truncated and an odd result goes up to the next even number: 500 * 1.875 =
    // 937.5 gives 937, then 938, while 160 * 1920 / 720 = 426.67 gives 426 and stays 426. The mask
    // also keeps the result within 16 bits.
    return (static_cast<int>(value * scale) + 1) & 0xFFFE;
}

TEST(SubtitleFixtures, SDBitmapsAreScaledToTheDisplayAndHDBitmapsStayAsDrawn)
{
    // The factors lead from a 720 x 576 picture to the 1920 x 1080 display. The box of 160 x 32 at
    // (280, 500) thus becomes 426 x 60 at (746, 938).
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
        // Rows must follow each other without padding, one byte per pixel, whether the bitmap was
        // scaled or left as drawn.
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
    // Up to 3 seconds the time-out is taken over, as 2 gives 2000 ms; from there on the end stays
    // at 3000 ms, up to 255, the largest value the byte can hold.
    const std::vector<Case> cases{{2, 2000}, {3, 3000}, {10, 3000}, {30, 3000}, {255, 3000}};
    for (const Case& c : cases) {
        DVBEngine s("sub_dvbsub.mkv", 720, 576);
        const auto packet = s.raw->ReadPacket();
        AVPacket* avPacket = packet->GetAVPacket();
        // The payload may be shared with other references, so the packet gets a buffer of its own
        // before it is patched. This can replace the data pointer, which is why segment is set
        // only afterwards.
        ASSERT_EQ(av_packet_make_writable(avPacket), 0);
        std::uint8_t* segment = avPacket->data;
        // Walks from segment to segment until the type byte is 0x10. A header has 6 bytes, with
        // the payload length in bytes 4 and 5, high byte first: 0x01 0x02 means 258, a step of
        // 264. The bound keeps byte 6, patched below, inside the packet.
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
    // The limit belongs to libavutil and holds for the whole process, so allocations on other
    // threads are refused as well.
    explicit AllocationLimit(std::size_t limit) { av_max_alloc(limit); }
    AllocationLimit(const AllocationLimit&) = delete;
    // Goes back to INT_MAX, FFmpeg's default, and not to an earlier limit; a nested object would
    // therefore lift the outer one's limit when it ends.
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
};

TEST(SubtitleFixtures, FailedResizeRaisesAndFreesTheDecodedSubtitle)
{
    // 160 x 32 scaled for 8192 x 8192 needs a bitmap of about 830 kB; decoding needs far less.
    DVBEngine s("sub_dvbsub.mkv", 8192, 8192);
    // Read before the limit is set, so that only the decoding and the resize run under it.
    const auto packet = s.raw->ReadPacket();
    {
        // The scaled bitmap is 1820 x 456, or 829920 bytes, far above this limit. The block ends
        // the limit before the next packet is decoded with the same engine, which the exception
        // must have left usable.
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
    // Each damage works on a copy of the payload, so the next one starts from the intact bytes.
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
             // Starts at offset 4, where a DVB packet has the length of its first segment, which
             // then claims 65535 bytes. The check on i + 1 keeps the second write inside the
             // string.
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
        // Each file runs twice, with the container's extradata and with the replacement.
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
                // Refusing the description is an accepted outcome, and there is then nothing to
                // decode for this damage.
                if (!engine.Open(format, {ImplNames::FFMPEG})) {
                    continue;
                }
                std::int64_t pts = 0;
                for (const std::string& payload : payloads) {
                    // Starts are 1000 apart and lengths 500, so neighbouring packets do not
                    // overlap by their stamps. A null item is fine here.
                    const auto item = engine.Decode(QuodrinTest::BytesPacket(damage.apply(payload), pts += 1000, 500));
                    if (item && item->GetAVSubtitle().num_rects > 0 && item->GetAVSubtitle().rects[0]->data[0]) {
                        const AVSubtitleRect& rect = *item->GetAVSubtitle().rects[0];
                        // Whoever draws the bitmap reads w bytes from each row, so a row must be
                        // at least that long, even after damage. Text rectangles have no bitmap
                        // data and are left out by the condition above.
                        EXPECT_GE(rect.linesize[0], rect.w) << file << ", " << damage.name;
                    }
                }
            }
        }
    }
}

} // namespace
