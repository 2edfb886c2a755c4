/*
 * Checks FileRawStream against ffprobe run on the same file. Probe runs ffprobe and splits its
 * text into key-value maps, and ProbeStream turns those into expected packets whose times count in
 * microseconds from the file's start. The parameterised fixture opens the same stream and compares
 * it packet by packet from the beginning, after a reset and after seeks. The single tests further
 * down cover stopping, times too large for 64-bit microseconds, side data, failed opens and the
 * smaller queries. Some inputs are made on the fly by the ffmpeg that sits beside ffprobe, so both
 * programs must be present.
 */
#include <Korvel/Exceptions/Exception.h>
#include <Korvel/Media/FileRawStream.h>

#include <boost/exception/get_error_info.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace Korvel;
using Korvel::Media::FileRawStream;

// The value for "no time" on the microsecond side. It is the same number as FFmpeg's
// AV_NOPTS_VALUE, the smallest 64-bit integer, so it also compares as earlier than every real
// time.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// --- ffprobe, the source of the expected values --------------------------------------------

std::string Run(const std::string& command)
{
    // The deleter closes the pipe on every way out. popen succeeds once the shell starts, so a
    // command that fails inside the shell shows up here just as empty output, which ProbeStream
    // then reports.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    // fread may return fewer bytes than the buffer holds, so each round appends exactly what came;
    // a count of 0 ends the loop.
    while (const std::size_t count = std::fread(buffer, 1, sizeof(buffer), pipe.get())) {
        output.append(buffer, count);
    }
    return output;
}

using Entries = std::map<std::string, std::string>;

// One line of ffprobe's compact writer: key=value|key=value...
Entries ParseCompact(const std::string& line)
{
    Entries entries;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
        if (const auto equals = field.find('='); equals != std::string::npos) {
            // The split is at the first '=', so a value may itself contain one. emplace keeps the
            // first value when a key repeats, and a field without '=' is dropped.
            entries.emplace(field.substr(0, equals), field.substr(equals + 1));
        }
    }
    return entries;
}

std::vector<Entries> Probe(const std::string& path, const std::string& selector, const std::string& entries)
{
    // p=0 leaves out the section name, so each line starts directly with its first key, as
    // ParseCompact expects. The single quotes keep paths with spaces in one piece for the shell.
    const std::string output = Run(std::string("'") + QUODRIN_FFPROBE + "' -v error -select_streams " + selector +
                                   " -show_entries " + entries + " -of compact=p=0 '" + path + "'");
    std::vector<Entries> lines;
    std::istringstream text(output);
    std::string line;
    while (std::getline(text, line)) {
        // A blank line would otherwise become an empty map, which callers would take for a stream
        // or a packet.
        if (!line.empty()) {
            lines.push_back(ParseCompact(line));
        }
    }
    return lines;
}

// A missing key and ffprobe's "N/A" both come back as nullopt, so callers handle one kind of
// "unknown". Any other text must be a number, as stoll throws otherwise.
std::optional<std::int64_t> Number(const Entries& entries, const std::string& key)
{
    const auto found = entries.find(key);
    if (found == entries.end() || found->second == "N/A") {
        return std::nullopt;
    }
    return std::stoll(found->second, nullptr, 0);
}

// ffprobe prints format times as seconds with six decimals: exact microseconds.
std::optional<std::int64_t> Seconds(const Entries& entries, const std::string& key)
{
    const auto found = entries.find(key);
    if (found == entries.end() || found->second == "N/A") {
        return std::nullopt;
    }
    const std::string& text = found->second;
    const auto point = text.find('.');
    // The sign has to come from the text, because a whole part of "-0" parses to 0 and loses it.
    // "-0.080000" gives whole 0 and fraction 80000, and the last line makes that -80000.
    const bool negative = text.front() == '-';
    const std::int64_t whole = std::llabs(std::stoll(text.substr(0, point)));
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Pads on the right so the digits count as microseconds: "1.5" becomes "500000" and yields
    // 1500000. A text without a point gets "000000".
    fraction.resize(6, '0');
    const std::int64_t micro = whole * 1000000 + std::stoll(fraction);
    return negative ? -micro : micro;
}

struct TimeBase {
    std::int64_t num;
    std::int64_t den;
};

TimeBase ParseTimeBase(const std::string& text)
{
    const auto slash = text.find('/');
    return {std::stoll(text.substr(0, slash)), std::stoll(text.substr(slash + 1))};
}

// The product of a timestamp and 1000000 can pass 64 bits, so the conversions below work in 128.
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ using Int128 = __int128;

// value * tb in microseconds, rounded to nearest with halves away from zero.
std::int64_t Microseconds(std::int64_t value, TimeBase tb)
{
    // At 1/12800, value 1 scales to 1000000; adding half of 12800 and dividing gives 78 for the
    // exact 78.125. Integer division cuts toward zero, so negative values are negated, rounded and
    // negated back: -1024 gives -80000.
    const Int128 scaled = static_cast<Int128>(value) * 1000000 * tb.num;
    const Int128 half = tb.den / 2;
    return static_cast<std::int64_t>(scaled >= 0 ? (scaled + half) / tb.den : -((-scaled + half) / tb.den));
}

// microseconds in ticks of tb, rounded as Microseconds rounds.
std::int64_t Ticks(std::int64_t microseconds, TimeBase tb)
{
    // The inverse of Microseconds: 1440000 at 1/90000 becomes 1440000 * 90000 / 1000000 = 129600
    // ticks.
    const Int128 scaled = static_cast<Int128>(microseconds) * tb.den;
    const Int128 divisor = static_cast<Int128>(1000000) * tb.num;
    const Int128 half = divisor / 2;
    return static_cast<std::int64_t>(scaled >= 0 ? (scaled + half) / divisor : -((-scaled + half) / divisor));
}

// One packet as ffprobe lists it, still in ticks of the stream's time base and on the file's own
// clock. An empty optional means ffprobe gave no value; ProbedStream converts the times.
struct ProbedPacket {
    std::optional<std::int64_t> pts, dts, duration;
    std::int64_t size;
    std::string flags; // "K__", "KD_", ...
};

// The expected side of every comparison. The raw ffprobe values stay as read, and the methods move
// them to the file's start, either in microseconds or in ticks.
struct ProbedStream {
    Entries stream;
    TimeBase timeBase{};
    std::int64_t startTime = 0; // the file's start in microseconds, FFmpeg's time line
    std::int64_t startTicks = 0; // the same start in the stream's time base
    std::int64_t endTime = kNone; // microseconds from startTime
    std::vector<ProbedPacket> packets;

    // Times of a packet as the stream should report them.
    std::int64_t Time(const std::optional<std::int64_t>& ts) const
    {
        // The timestamp and the start are each rounded to microseconds before the subtraction.
        // Subtracting ticks first and rounding once could differ by a microsecond.
        return ts ? Microseconds(*ts, timeBase) - startTime : kNone;
    }
    std::int64_t Duration(const ProbedPacket& packet) const
    {
        return packet.duration ? Microseconds(*packet.duration, timeBase) : kNone;
    }
    // A packet without a presentation time is placed by its decode time; with neither, the result
    // is kNone.
    std::int64_t SeekTime(const ProbedPacket& packet) const { return Time(packet.pts ? packet.pts : packet.dts); }
    // The AVPacket's own pts or dts: counted from the file's start in the stream's time base.
    std::int64_t Timestamp(const std::optional<std::int64_t>& ts) const
    {
        return ts ? *ts - startTicks : AV_NOPTS_VALUE;
    }
};

ProbedStream ProbeStream(const std::string& path, const std::string& selector)
{
    ProbedStream probed;
    // Transport streams list a stream twice (program and stream): the first line is enough.
    const auto streams = Probe(path, selector,
                               "stream=index,codec_name,width,height,sample_rate,channels,extradata_size,time_base,"
                               "start_pts,duration_ts");
    const auto format = Probe(path, selector, "format=start_time,duration");
    if (streams.empty() || format.empty()) {
        ADD_FAILURE() << "ffprobe found no stream " << selector << " in " << path;
        return probed;
    }
    // Repeated listings of the stream are ignored here. The list must not be empty, which the
    // check above has made sure of.
    probed.stream = streams.front();
    probed.timeBase = ParseTimeBase(probed.stream.at("time_base"));
    const auto startPts = Number(probed.stream, "start_pts");
    const auto durationTs = Number(probed.stream, "duration_ts");
    const auto formatStart = Seconds(format.front(), "start_time");
    const auto formatDuration = Seconds(format.front(), "duration");
    // All streams count from the file's start (0 when ffprobe gives none), taken in the stream's
    // time base; the stream whose start it is keeps its own exactly.
    const std::int64_t fileStart = formatStart.value_or(0);
    // With a time base finer than a microsecond, several ticks round to the same microsecond, and
    // converting back could give a neighbouring tick. So when the stream's own start rounds to the
    // file's start, its exact tick is used.
    probed.startTicks = startPts && Microseconds(*startPts, probed.timeBase) == fileStart
                            ? *startPts
                            : Ticks(fileStart, probed.timeBase);
    // Taken from the ticks rather than from fileStart, so both starts name the same instant. A
    // file start of 23220 in a 1/1000 time base becomes 23 ticks, and startTime is then 23000.
    probed.startTime = Microseconds(probed.startTicks, probed.timeBase);
    // The stream's own duration comes first, added to its start on the file's clock and then moved
    // to startTime. Without one, the duration of the whole file stands in: start 23220, duration
    // 1000000 and startTime 23000 give 1000220. With neither, the end stays kNone.
    if (durationTs) {
        probed.endTime = startPts ? Microseconds(*startPts + *durationTs, probed.timeBase) - probed.startTime
                                  : Microseconds(*durationTs, probed.timeBase);
    } else if (formatDuration) {
        probed.endTime = formatStart.value_or(0) + *formatDuration - probed.startTime;
    }
    // The packets keep ffprobe's order, which the tests rely on when they compare by index. A line
    // must carry size and flags, while the three times may be missing.
    for (const Entries& line : Probe(path, selector, "packet=pts,dts,duration,size,flags")) {
        probed.packets.push_back({Number(line, "pts"), Number(line, "dts"), Number(line, "duration"),
                                  *Number(line, "size"), line.at("flags")});
    }
    return probed;
}

// --- the cases -------------------------------------------------------------------------------

std::string DataPath(const std::string& file)
{
    return std::string(QUODRIN_TEST_DATA_DIR) + "/" + file;
}

// Three streams copied from the fixtures into one Matroska file (video, audio, video,
// subtitle), for stream selection and the skipping of other streams. One file per process:
// ctest runs the cases in parallel processes.
class MultiStreamFile {
public:
    static const std::string& Path()
    {
        // Built on the first call, so a process whose cases don't need the file never runs ffmpeg.
        // The static's destructor deletes it when the process ends.
        static const MultiStreamFile file;
        return file.m_path;
    }

private:
    MultiStreamFile()
        : m_path(::testing::TempDir() + "/file_raw_stream_multi_" + std::to_string(getpid()) + ".mkv")
    {
        const std::string ffmpeg = (std::filesystem::path(QUODRIN_FFPROBE).parent_path() / "ffmpeg").string();
        // The order of the -map options sets the stream indices: 0 is the video, 1 the audio, 2
        // the same video again, 3 the subtitle. The rows of kCases with an empty file name depend
        // on this order.
        const std::string command = "'" + ffmpeg + "' -v error -y -i '" + DataPath("h264_bframes.mp4") + "' -i '" +
                                    DataPath("aac_lc_stereo_44100.m4a") + "' -i '" + DataPath("sub_subrip.mkv") +
                                    "' -map 0 -map 1 -map 0 -map 2 -c copy '" + m_path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ~MultiStreamFile()
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, which a destructor
        // must not do.
        std::filesystem::remove(m_path, ignored);
    }

    std::string m_path;
};

struct Case {
    const char* file; // in tests/data, or "" for the multi-stream file
    AVMediaType type;
    int indexOfType;
    MediaType mediaType;
    int streamIndex; // among all streams of the file
};

// GoogleTest prints a test's parameter through this operator; without it the struct would show up
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << (*c.file != '\0' ? c.file : "multi-stream.mkv") << " " << c.mediaType << " #" << c.indexOfType;
}

std::string PathOf(const Case& c)
{
    return *c.file != '\0' ? DataPath(c.file) : MultiStreamFile::Path();
}

// Builds ffprobe's "type:index" form, which counts within the type as indexOfType does: the second
// video is "v:1" even though it is stream 2 of the file. Any type other than video and audio is
// taken as a subtitle.
std::string SelectorOf(const Case& c)
{
    const char* kind = c.type == AVMEDIA_TYPE_VIDEO ? "v" : c.type == AVMEDIA_TYPE_AUDIO ? "a" : "s";
    return std::string(kind) + ":" + std::to_string(c.indexOfType);
}

// Each row runs through every TEST_P below. In the multi-stream rows the index within the type and
// the index in the file differ, so a stream that mixed the two up would fail.
const Case kCases[] = {
    {"h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, 0, MediaType::Video, 0},
    {"hevc_open_gop.mkv", AVMEDIA_TYPE_VIDEO, 0, MediaType::Video, 0},
    {"mpeg2_interlaced_tff.ts", AVMEDIA_TYPE_VIDEO, 0, MediaType::Video, 0},
    {"still_300dpi.png", AVMEDIA_TYPE_VIDEO, 0, MediaType::Video, 0},
    {"aac_lc_stereo_44100.aac", AVMEDIA_TYPE_AUDIO, 0, MediaType::Audio, 0},
    {"aac_lc_mono_48000.m4a", AVMEDIA_TYPE_AUDIO, 0, MediaType::Audio, 0},
    {"mp3_stereo_44100.mp3", AVMEDIA_TYPE_AUDIO, 0, MediaType::Audio, 0},
    {"sub_subrip.mkv", AVMEDIA_TYPE_SUBTITLE, 0, MediaType::Subtitle, 0},
    {"sub_ass.mkv", AVMEDIA_TYPE_SUBTITLE, 0, MediaType::Subtitle, 0},
    {"sub_dvdsub.mkv", AVMEDIA_TYPE_SUBTITLE, 0, MediaType::Subtitle, 0},
    {"sub_dvbsub.ts", AVMEDIA_TYPE_SUBTITLE, 0, MediaType::Subtitle, 0},
    {"", AVMEDIA_TYPE_AUDIO, 0, MediaType::Audio, 1},
    {"", AVMEDIA_TYPE_VIDEO, 1, MediaType::Video, 2},
    {"", AVMEDIA_TYPE_SUBTITLE, 0, MediaType::Subtitle, 3},
};

// Holds ffprobe's view and an open stream for one row of kCases. SetUp makes both anew for each
// test, so no read position carries over.
class FileRawStreamCase : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        m_path = PathOf(GetParam());
        m_probed = ProbeStream(m_path, SelectorOf(GetParam()));
        // A fatal failure in SetUp keeps the test body from running, so the tests may count on at
        // least one packet.
        ASSERT_FALSE(m_probed.packets.empty());
        m_stream = FileRawStream::Open(m_path, GetParam().type, GetParam().indexOfType);
    }

    // Reads to the end, comparing every packet with ffprobe's from packet first on. Matroska
    // stores no decode times: libavformat derives them from the presentation times it has seen,
    // so right after a seek the first few packets (up to the reorder depth) may have none.
    void ExpectPacketsFrom(std::size_t first, bool afterSeek = false)
    {
        const bool derivedDts = afterSeek && m_path.ends_with(".mkv");
        for (std::size_t i = first; i < m_probed.packets.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const ProbedPacket& expected = m_probed.packets[i];
            const auto packet = m_stream->ReadPacket();
            // An ASSERT leaves just this helper, not the test that called it. A caller that loops
            // must check for failures itself.
            ASSERT_TRUE(packet);
            // Just a missing decode time is excused, and just in the first three packets after the
            // seek. One that is present must still match.
            const bool dtsMayLack = derivedDts && i < first + 3 && packet->GetAVPacket()->dts == AV_NOPTS_VALUE;
            EXPECT_EQ(packet->GetTimeStamp(), m_probed.Time(expected.pts));
            if (!dtsMayLack) {
                EXPECT_EQ(packet->GetDecodeTimeStamp(), m_probed.Time(expected.dts));
                EXPECT_EQ(packet->GetAVPacket()->dts, m_probed.Timestamp(expected.dts));
            } else {
                EXPECT_EQ(packet->GetDecodeTimeStamp(), kNone);
            }
            EXPECT_EQ(packet->GetDuration(), m_probed.Duration(expected));
            EXPECT_EQ(packet->IsKeyFrame(), expected.flags[0] == 'K');
            // The position follows the packet read last and takes its presentation time, so it can
            // step backwards where packets are stored in decode order.
            EXPECT_EQ(m_stream->GetPosition(), packet->GetTimeStamp());

            const AVPacket* avPacket = packet->GetAVPacket();
            ASSERT_NE(avPacket, nullptr);
            EXPECT_EQ(avPacket->pts, m_probed.Timestamp(expected.pts));
            // An unknown duration is 0 in the AVPacket but kNone in GetDuration, hence the two
            // different fallbacks.
            EXPECT_EQ(avPacket->duration, expected.duration.value_or(0));
            EXPECT_EQ(avPacket->time_base.num, m_probed.timeBase.num);
            EXPECT_EQ(avPacket->time_base.den, m_probed.timeBase.den);
            EXPECT_EQ(avPacket->size, expected.size);
            EXPECT_EQ(packet->GetPayload()->GetSize(), static_cast<std::size_t>(expected.size));
            // The second flag character is 'D' for packets that are to be decoded but not shown,
            // as in "KD_".
            EXPECT_EQ((avPacket->flags & AV_PKT_FLAG_DISCARD) != 0, expected.flags[1] == 'D');
            EXPECT_EQ(avPacket->stream_index, GetParam().streamIndex);
        }
        // Read twice, because the end must last: a further call has to return null again and not
        // start over.
        EXPECT_FALSE(m_stream->ReadPacket());
        EXPECT_FALSE(m_stream->ReadPacket());
    }

    // Index of the last key packet whose time is at or before the target; 0 when there is none.
    std::size_t LastKeyAtOrBefore(std::int64_t target) const
    {
        // Starting from 0 means a target before the first key packet leads to the first packet of
        // the stream. The scan runs to the end of the list, so the last match in file order wins.
        std::size_t found = 0;
        for (std::size_t i = 0; i < m_probed.packets.size(); ++i) {
            const ProbedPacket& packet = m_probed.packets[i];
            if (packet.flags[0] == 'K' && m_probed.SeekTime(packet) <= target) {
                found = i;
            }
        }
        return found;
    }

    std::string m_path;
    ProbedStream m_probed;
    boost::intrusive_ptr<FileRawStream> m_stream;
};

TEST_P(FileRawStreamCase, PacketsAndDescriptionMatchFfprobe)
{
    EXPECT_EQ(m_stream->GetMediaType(), GetParam().mediaType);
    EXPECT_EQ(m_stream->GetStreamIndex(), GetParam().streamIndex);
    EXPECT_EQ(m_stream->GetStreamIndex(), *Number(m_probed.stream, "index"));
    EXPECT_EQ(m_stream->GetPosition(), kNone);

    const auto format = m_stream->GetFormatCodecBase();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->GetCodecID(), m_probed.stream.at("codec_name"));
    const auto extradata = format->GetExtradata();
    // A format without extradata and a missing ffprobe value both count as 0 bytes.
    EXPECT_EQ(extradata ? static_cast<std::int64_t>(extradata->GetSize()) : 0,
              Number(m_probed.stream, "extradata_size").value_or(0));
    // Tells the kinds of format apart: a null video format means audio or subtitle, and the casts
    // decide between those two.
    if (const auto video = m_stream->GetFormatCodecVideo()) {
        EXPECT_EQ(video->GetWidth(), *Number(m_probed.stream, "width"));
        EXPECT_EQ(video->GetHeight(), *Number(m_probed.stream, "height"));
    } else if (const auto audio = boost::dynamic_pointer_cast<const Conf::IFormatCodecAudio>(format)) {
        EXPECT_EQ(audio->GetSampleInfo().sampleRate, *Number(m_probed.stream, "sample_rate"));
        EXPECT_EQ(audio->GetSampleInfo().GetChannelCount(), *Number(m_probed.stream, "channels"));
    } else {
        EXPECT_TRUE(boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(format));
    }

    EXPECT_EQ(m_stream->GetEndTime(), m_probed.endTime);
    // Marking the end as unknown must only hide it; switching back has to bring the same value up
    // again.
    m_stream->SetEndTimeKnown(false);
    EXPECT_EQ(m_stream->GetEndTime(), kNone);
    m_stream->SetEndTimeKnown(true);
    EXPECT_EQ(m_stream->GetEndTime(), m_probed.endTime);

    ExpectPacketsFrom(0);
    // The stream stands at its end here, so the reset must clear that state too. The second pass
    // grants no allowance for missing decode times: after a reset the packets must match in full,
    // Matroska included.
    m_stream->ResetStream();
    EXPECT_EQ(m_stream->GetPosition(), kNone);
    ExpectPacketsFrom(0);
}

// Targets around every key frame, before the first and past the end. After the seek the packets
// run on from the key frame as in ffprobe's list.
TEST_P(FileRawStreamCase, SeekContinuesFromLastKeyFrameAtOrBeforeTarget)
{
    // One second before the start, the start itself and one second past the end.
    std::vector<std::int64_t> targets{-1000000, 0, m_probed.endTime + 1000000};
    for (const ProbedPacket& packet : m_probed.packets) {
        if (packet.flags[0] == 'K') {
            const std::int64_t time = m_probed.SeekTime(packet);
            // For a key frame at 1000000, target 999999 must fall back to an earlier one, while
            // 1000000 and 1000001 must find this one. The 30 ms step is longer than an AAC frame
            // at 44100 Hz (1024 samples, about 23 ms), so with such audio it reaches a later
            // packet.
            targets.insert(targets.end(), {time - 1, time, time + 1, time + 30000});
        }
    }
    for (const std::int64_t target : targets) {
        SCOPED_TRACE("target " + std::to_string(target));
        // One stream serves all targets. From the second round on it has been read to its end, so
        // Seek must also work from there.
        m_stream->Seek(target, nullptr);
        // The seek position is the requested target, not the key frame the stream went back to,
        // and there is no read position until the next packet.
        EXPECT_EQ(m_stream->GetSeekPosition(), target);
        EXPECT_EQ(m_stream->GetPosition(), kNone);
        const std::size_t expected = LastKeyAtOrBefore(target);
        ExpectPacketsFrom(expected, true);
        // Stops at the first bad target, since the helper's ASSERT doesn't end this loop and later
        // targets would bury the first report.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FileRawStreamCase, ::testing::ValuesIn(kCases));

// --- single behaviours -----------------------------------------------------------------------

TEST(FileRawStream, StopHoldsReadingUntilSeekOrReset)
{
    const auto stream = FileRawStream::Open(DataPath("h264_bframes.mp4"), AVMEDIA_TYPE_VIDEO);
    // Reading one packet first puts the stop in the middle of the stream, so the null results
    // below can't be mistaken for the file's end.
    ASSERT_TRUE(stream->ReadPacket());
    stream->Stop();
    EXPECT_TRUE(stream->IsStopped());
    EXPECT_FALSE(stream->ReadPacket());
    EXPECT_FALSE(stream->ReadPacket());

    // 1.0 s is the second IDR frame (packet 25: pts 12800 at 1/12800).
    stream->Seek(1000000, nullptr);
    EXPECT_FALSE(stream->IsStopped());
    auto packet = stream->ReadPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetTimeStamp(), 1000000);
    EXPECT_TRUE(packet->IsKeyFrame());

    stream->Stop();
    EXPECT_FALSE(stream->ReadPacket());
    stream->ResetStream();
    EXPECT_FALSE(stream->IsStopped());
    packet = stream->ReadPacket();
    ASSERT_TRUE(packet);
    // Packet 0: pts 0, dts -1024 at 1/12800.
    EXPECT_EQ(packet->GetTimeStamp(), 0);
    // -1024 * 1000000 / 12800 = -80000. The decode time lies before zero because the time line
    // starts at the first presentation time, and decoding runs ahead of it.
    EXPECT_EQ(packet->GetDecodeTimeStamp(), -80000);
}

// Fixtures shifted 9.3e15 ms (about 295,000 years) into the file's clock: in microseconds the
// file's times do not fit in 64 bits, so FFmpeg knows no start of the file (ffprobe: start_time
// N/A) and counts from 0, as the packet source does: the AVPackets keep their ticks and the
// microsecond times saturate instead of wrapping or turning into "none".
TEST(FileRawStream, TimesBeyondSixtyFourBitMicrosecondsSaturate)
{
    struct FarCase {
        const char* fixture;
        AVMediaType type;
        const char* selector;
        const char* filter;
    };
    const FarCase cases[] = {
        {"hevc_open_gop.mkv", AVMEDIA_TYPE_VIDEO, "v:0", "-bsf:v setts=ts=TS+9300000000000000"},
        {"sub_subrip.mkv", AVMEDIA_TYPE_SUBTITLE, "s:0", "-bsf:s setts=ts=TS+9300000000000000"},
    };
    const std::string ffmpeg = (std::filesystem::path(QUODRIN_FFPROBE).parent_path() / "ffmpeg").string();
    for (const FarCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Both cases write to the same name; ffmpeg's -y and the removal at the end of each round
        // allow that.
        const std::string path = ::testing::TempDir() + "/file_raw_stream_far_" + std::to_string(getpid()) + ".mkv";
        const std::string command = "'" + ffmpeg + "' -v error -y -i '" + DataPath(c.fixture) + "' -c copy " +
                                    c.filter + " '" + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        const ProbedStream probed = ProbeStream(path, c.selector);
        ASSERT_EQ(probed.timeBase.num, 1);
        ASSERT_EQ(probed.timeBase.den, 1000);
        ASSERT_FALSE(probed.packets.empty());
        // Makes sure the input does what the test needs: above 9223372036854775 ms, multiplying by
        // 1000 no longer fits in 64 bits.
        ASSERT_GT(*probed.packets.front().pts, std::numeric_limits<std::int64_t>::max() / 1000);
        ASSERT_EQ(probed.startTicks, 0) << "no start of the file";

        const auto stream = FileRawStream::Open(path, c.type);
        for (const ProbedPacket& expected : probed.packets) {
            const auto packet = stream->ReadPacket();
            ASSERT_TRUE(packet);
            const AVPacket& own = *packet->GetAVPacket();
            // Replaces ProbedStream::Time, whose result is cast back to 64 bits and couldn't hold
            // these times. A known time is expected at the maximum, and a missing one must stay
            // kNone.
            const auto time = [&](const std::optional<std::int64_t>& ts) {
                return ts ? std::numeric_limits<std::int64_t>::max() : kNone;
            };
            EXPECT_EQ(own.pts, expected.pts.value_or(AV_NOPTS_VALUE));
            EXPECT_EQ(own.dts, expected.dts.value_or(AV_NOPTS_VALUE));
            EXPECT_EQ(packet->GetTimeStamp(), time(expected.pts));
            EXPECT_EQ(packet->GetDecodeTimeStamp(), time(expected.dts));
        }
        EXPECT_FALSE(stream->ReadPacket());
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// Side data of the demuxed packets, from ffprobe: the MP3 decoder delay (576 + 529 samples) and
// padding as skip-samples data, and the PES stream id of transport-stream packets.
TEST(FileRawStream, PacketsKeepTheirSideData)
{
    struct SideDataCase {
        const char* file;
        AVMediaType type;
        std::size_t packetIndex; // -1: the last one
        AVPacketSideDataType sideData;
        std::vector<std::uint8_t> bytes; // leading bytes
    };
    const std::vector<SideDataCase> cases{
        {"mp3_stereo_44100.mp3", AVMEDIA_TYPE_AUDIO, 0, AV_PKT_DATA_SKIP_SAMPLES, {0x51, 0x04, 0, 0, 0, 0, 0, 0}},
        {"mp3_stereo_44100.mp3", AVMEDIA_TYPE_AUDIO, std::size_t(-1), AV_PKT_DATA_SKIP_SAMPLES,
         {0, 0, 0, 0, 0xc9, 0x02, 0, 0}},
        {"mpeg2_interlaced_tff.ts", AVMEDIA_TYPE_VIDEO, 7, AV_PKT_DATA_MPEGTS_STREAM_ID, {0xe0}},
        {"sub_dvbsub.ts", AVMEDIA_TYPE_SUBTITLE, 2, AV_PKT_DATA_MPEGTS_STREAM_ID, {0xbd}},
    };
    for (const SideDataCase& c : cases) {
        SCOPED_TRACE(c.file + (" packet " + std::to_string(c.packetIndex)));
        const auto stream = FileRawStream::Open(DataPath(c.file), c.type);
        boost::intrusive_ptr<Proc::IDataPacket> packet;
        // For index -1 the bound is the largest size_t, so the loop ends at the null packet
        // instead, and packet still holds the last real one. A file shorter than the index also
        // ends this way.
        for (std::size_t i = 0; i <= c.packetIndex; ++i) {
            auto next = stream->ReadPacket();
            if (!next) {
                break;
            }
            packet = std::move(next);
        }
        ASSERT_TRUE(packet);
        std::size_t size = 0;
        // The returned pointer belongs to the packet, which therefore has to stay alive while the
        // bytes are compared.
        const std::uint8_t* data = av_packet_get_side_data(packet->GetAVPacket(), c.sideData, &size);
        ASSERT_NE(data, nullptr);
        // Must come before the copy below, which reads c.bytes.size() bytes from data. Longer side
        // data is fine, as just the leading bytes are compared.
        ASSERT_GE(size, c.bytes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + c.bytes.size()), c.bytes);
    }
}

TEST(FileRawStream, OpeningFailuresRaiseWithTheReason)
{
    struct FailureCase {
        std::string path;
        AVMediaType type;
        int indexOfType;
        std::string message;
    };
    const std::string missing = DataPath("no_such_file.mp4");
    const std::string h264 = DataPath("h264_bframes.mp4");
    const std::vector<FailureCase> cases{
        {missing, AVMEDIA_TYPE_VIDEO, 0, "Can't open media file '" + missing + "': No such file or directory"},
        {h264, AVMEDIA_TYPE_SUBTITLE, 0, "No subtitle stream #0 in '" + h264 + "'"},
        {h264, AVMEDIA_TYPE_VIDEO, 1, "No video stream #1 in '" + h264 + "'"},
    };
    for (const FailureCase& c : cases) {
        try {
            FileRawStream::Open(c.path, c.type, c.indexOfType);
            // Reached when Open returns without throwing, which would otherwise pass unnoticed.
            ADD_FAILURE() << "opened " << c.path;
        } catch (const Korvel::Exception& exception) {
            // get_error_info returns null when the exception doesn't carry that tag, so the
            // pointer is checked before use. For the call stack its presence is enough, since its
            // text varies.
            const std::string* description = boost::get_error_info<TagDescription>(exception);
            ASSERT_NE(description, nullptr);
            EXPECT_EQ(*description, c.message);
            EXPECT_NE(boost::get_error_info<TagCallStack>(exception), nullptr);
        }
    }
}

// Keeps each visit in order, so the test can check both how many there were and what was passed.
class RecordingVisitor final : public Proc::IStreamVisitor {
public:
    void VisitStream(const std::string& name, Proc::IStreamVideoDecoder* decoder) override
    {
        visits.emplace_back(name, decoder);
    }
    std::vector<std::pair<std::string, Proc::IStreamVideoDecoder*>> visits;
};

TEST(FileRawStream, HostQueries)
{
    const std::string path = DataPath("sub_subrip.mkv");
    auto stream = FileRawStream::Open(path, AVMEDIA_TYPE_SUBTITLE);

    const Core::Property statistic = stream->GetStatistic();
    EXPECT_EQ(statistic.GetName(), "FileRawStream");
    ASSERT_NE(statistic.GetChild("FileName"), nullptr);
    ASSERT_NE(statistic.GetChild("FileName")->GetText(), nullptr);
    EXPECT_EQ(*statistic.GetChild("FileName")->GetText(), path);

    RecordingVisitor visitor;
    stream->Accept(visitor);
    ASSERT_EQ(visitor.visits.size(), 1U);
    EXPECT_EQ(visitor.visits[0].first, "FileRawStream");
    // The stream hands over raw packets, so it names itself to the visitor but passes no decoder.
    EXPECT_EQ(visitor.visits[0].second, nullptr);

    const Core::Property property = stream->GetStreamProperty();
    EXPECT_TRUE(property.GetName().empty());
    EXPECT_TRUE(property.GetChildren().empty());
    // No seek has been made yet, so there is no target to report, and PrepareAfterSeek must still
    // return true.
    EXPECT_EQ(stream->GetSeekPosition(), kNone);
    EXPECT_TRUE(stream->PrepareAfterSeek());
    stream->Reserved();

    // ReadData is ReadPacket; packets and the parent object outlive the stream.
    const auto data = stream->ReadData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->GetTimeStamp(), 500000);
    const auto parent = stream->GetParentObject();
    ASSERT_TRUE(parent);
    EXPECT_EQ(stream->GetParentObject(), parent);
    const auto packet = boost::dynamic_pointer_cast<Proc::IDataPacket>(data);
    ASSERT_TRUE(packet);
    // Drops the test's reference to the stream while data, packet and parent are still held; what
    // follows checks that they remain usable.
    stream.reset();
    // The one reference left is the test's own, so the stream must have let go of its share when
    // it was destroyed.
    EXPECT_EQ(parent->GetRefCount(), 1U);
    const auto payload = packet->GetPayload();
    // The string is built from pointer and size, so the payload needs no terminating zero, and any
    // extra byte would make the comparison fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->GetData()), payload->GetSize()), "First cue");
}

} // namespace
