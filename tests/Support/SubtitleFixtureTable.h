#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the subtitle decoder delivers for each subtitle fixture of scripts/make-fixtures.sh, read
// off the FFmpeg 7.1 build's ffprobe (-show_packets, -show_frames, format=start_time) and put on
// the packet source's time line: ffprobe's time minus the file's start_time (0 when ffprobe
// gives none). Shared by the library's fixture test and the decode tool's.
//
// The rules named per row:
// - as probed: an uncut packet, shown from pts + start_display_time to end_display_time;
// - DVB cap: a DVB subtitle is shown at most 3 s (all fixtures' DVB pages say 30 s);
// - PGS 3 s: a PGS subtitle is shown 3 s whatever its decoder says (ffprobe: no end);
// - unknown length: a packet without a duration (ffprobe duration=N/A) is neither cut nor
//   dropped, so every display set comes out;
// - empty takes no time: a subtitle without rectangles leaves the last end at its own start;
// - dropped: a packet starting before the previous packet's end (times aligned to 10 ms in a
//   1/1000 time base) and ending by it is not decoded.
namespace QuodrinTest {

struct SubtitleRow {
    std::int64_t time;     // microseconds
    std::int64_t duration; // microseconds
    unsigned rects;
    std::string rect; // the first rectangle: "WxH at (x, y)" of a bitmap, a part of a text event
};

struct SubtitleFixture {
    const char* file;
    std::vector<SubtitleRow> rows;
};

// Boxes of the fixture script: 160 x 32 at (280, 500) and 240 x 40 at (240, 480) on the 720 x 576
// canvas, and 240 x 40 at (840, 1000) on the 1920 x 1080 one.
inline const std::string kFirstBox = "160x32 at (280, 500)";
inline const std::string kSecondBox = "240x40 at (240, 480)";
inline const std::string kHDBox = "240x40 at (840, 1000)";

// The four DVB display sets of boxes.idx: ffprobe's pts (1/90000) less the file's start, each
// decoded page shown 30 s by the decoder.
inline std::vector<SubtitleRow> DVBDisplaySets(std::int64_t firstMicroseconds)
{
    return {
        {firstMicroseconds, 3000000, 1, kFirstBox},             // unknown length; DVB cap
        {firstMicroseconds + 1536000, 3000000, 0, ""},          // clearing page 138240 ticks on
        {firstMicroseconds + 2000000, 3000000, 1, kSecondBox},  // 180000 ticks after the first
        {firstMicroseconds + 3024000, 3000000, 0, ""},          // 272160 ticks after the first
    };
}

inline const std::vector<SubtitleFixture>& SubtitleFixtures()
{
    static const std::vector<SubtitleFixture> fixtures{
        // Matroska, 1/1000, no start time. Packets 500+1000, 2000+1250, 4000+750 ms: as probed.
        {"sub_subrip.mkv",
         {{500000, 1000000, 1, "First cue"},
          {2000000, 1250000, 1, "Second cue\\N{\\i1}in italics{\\i0}"},
          {4000000, 750000, 1, "Third cue & last"}}},
        // Packets 500+1000, 2000+2000, 3000+750 ms: the third ends (3750) before the second (4000):
        // dropped.
        {"sub_ass.mkv", {{500000, 1000000, 1, "First event"}, {2000000, 2000000, 1, "Second event\\Nsecond line"}}},
        // Packets 1000+1536, 3000+1024 ms, shown 1536 and 1024 ms: as probed.
        {"sub_dvdsub.mkv", {{1000000, 1536000, 1, kFirstBox}, {3000000, 1024000, 1, kSecondBox}}},
        // Packets 1000+1536, 2536+1536, 3000+1024, 4024+1024 ms. The clearing page at 2536 lasts to
        // 4080 in the container, but empty takes no time: the box at 3000 is not dropped. DVB cap.
        {"sub_dvbsub.mkv",
         {{1000000, 3000000, 1, kFirstBox},
          {2536000, 3000000, 0, ""},
          {3000000, 3000000, 1, kSecondBox},
          {4024000, 3000000, 0, ""}}},
        // Transport streams, subtitles only: start_time 2.4 s is the first packet's (216000).
        {"sub_dvbsub.ts", DVBDisplaySets(0)},
        // Drawn for 1920 x 1080 (the stream says so): left as drawn. Unknown length; DVB cap.
        {"sub_dvbsub_hd.ts", {{0, 3000000, 1, kHDBox}, {1536000, 3000000, 0, ""}}},
        // With video: start_time 1.6 s is the video's; the first subtitle at 2.6 s (234000).
        {"av_dvbsub_after.ts", DVBDisplaySets(1000000)},
        // With video from 2.8 s: the subtitle at 2.4 s, less than 1 s before, is the file's start.
        {"av_dvbsub_before.ts", DVBDisplaySets(0)},
        // With video from 4.4 s, the file's start: the subtitle at 2.4 s, more than 1 s before, is
        // not taken for the start and comes out 2 s before it.
        {"av_dvbsub_early.ts", DVBDisplaySets(-2000000)},
        // Separate segments, start_time 1.0 s: display sets at 1, 3, 8, 10 s (pts 90000, 270000,
        // 720000, 900000; palette, object and end segments 1800 ticks earlier). Unknown length;
        // PGS 3 s; the clearing sets are empty.
        {"sub_pgs.sup",
         {{0, 3000000, 1, kFirstBox}, {2000000, 3000000, 0, ""}, {7000000, 3000000, 1, kFirstBox},
          {9000000, 3000000, 0, ""}}},
    };
    return fixtures;
}

} // namespace QuodrinTest
