#!/usr/bin/env bash
# Regenerates the media fixtures in tests/data/. The files are committed; run this only to
# change them, then refresh the expected values in the tests from ffprobe.
#
# Encoders come from the FFmpeg 7.1 build made by scripts/install-deps.sh, except H.264, HEVC
# and MP3, which that LGPL build lacks: those come from Debian's ffmpeg package (/usr/bin/ffmpeg),
# installed here if missing. Every run writes the same bytes for the same tool versions.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${ROOT}/tests/data"
DEPS_DIR="${QUODRIN_DEPS_DIR:-$HOME/.cache/quodrin-deps}"
FF="${DEPS_DIR}/ffmpeg/bin/ffmpeg"
FFPROBE="${DEPS_DIR}/ffmpeg/bin/ffprobe"
DEB_FF=/usr/bin/ffmpeg
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { printf '[make-fixtures] %s\n' "$*"; }
die() { printf 'make-fixtures: %s\n' "$*" >&2; exit 1; }

[ -x "$FF" ] && [ -x "$FFPROBE" ] || die "no FFmpeg build at ${DEPS_DIR}/ffmpeg; run scripts/install-deps.sh"
case "$("$FF" -hide_banner -version)" in "ffmpeg version 7.1"*) ;; *) die "${FF} is not FFmpeg 7.1";; esac
command -v python3 >/dev/null || die "python3 is needed to write the DVD subpicture source"

if [ ! -x "$DEB_FF" ]; then
  log "installing Debian's ffmpeg for libx264, libx265 and libmp3lame"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg ||
    { $SUDO apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg; }
fi
deb_encoders="$("$DEB_FF" -hide_banner -encoders 2>/dev/null)"
for enc in libx264 libx265 libmp3lame; do
  grep -q " ${enc} " <<<"$deb_encoders" || die "${DEB_FF} lacks ${enc}"
done

TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT"

# No timestamps, version strings or random UIDs in the output.
EXACT=(-fflags +bitexact -flags +bitexact -map_metadata -1 -map_chapters -1)

# run_ff BINARY OUTPUT ARGS...: encodes into a temporary file, then moves it into tests/data.
run_ff() {
  local bin="$1" name="$2"
  shift 2
  local tmp_out="${TMP}/out.${name#*.}"
  rm -f "$tmp_out"
  "$bin" -hide_banner -nostdin -loglevel error -y "$@" "$tmp_out"
  mv -f "$tmp_out" "${OUT}/${name}"
  log "wrote ${name}"
}

# --- Video ------------------------------------------------------------------------------

# H.264 High, fixed pattern of two B-frames between references, two closed GOPs of 25 frames.
run_ff "$DEB_FF" h264_bframes.mp4 \
  -filter_complex "testsrc2=size=320x240:rate=25:duration=2,format=yuv420p[v]" -map "[v]" \
  -c:v libx264 -preset medium -profile:v high -threads 1 \
  -x264-params "keyint=25:min-keyint=25:scenecut=0:bframes=2:b-adapt=0:crf=30" \
  "${EXACT[@]}"

# HEVC with open GOPs: IDR first, then CRA pictures every 24 frames whose leading B pictures
# are RASL. keyint 24 with three B-frames puts leading pictures before each CRA.
run_ff "$DEB_FF" hevc_open_gop.mkv \
  -filter_complex "testsrc2=size=320x240:rate=25:duration=2,format=yuv420p[v]" -map "[v]" \
  -c:v libx265 -preset medium \
  -x265-params "keyint=24:min-keyint=24:scenecut=0:open-gop=1:bframes=3:b-adapt=0:crf=32:frame-threads=1:pools=none:info=0:log-level=error" \
  "${EXACT[@]}"

# Interlaced MPEG-2, top field first: 50 fields/s woven into 25 frames, so the two fields of a
# frame show different moments. Field DCT and field motion estimation.
run_ff "$FF" mpeg2_interlaced_tff.ts \
  -filter_complex "smptebars=size=720x288:rate=50:duration=2[bars]; color=white:size=64x32:rate=50[box];
                   [bars][box]overlay=x='20+n*12':y=100:shortest=1,weave=first_field=top,setfield=tff,setsar=16/15,format=yuv420p[v]" \
  -map "[v]" -c:v mpeg2video -flags +ilme+ildct -g 12 -bf 2 -q:v 8 \
  "${EXACT[@]}"

# --- Converted video formats -----------------------------------------------------------

# Pixel formats the engine converts to its 8-bit output: FFV1 (lossless, every frame a key frame)
# in Matroska, 12 frames each. The odd-sized picture starts as RGB, since testsrc2 rounds YUV
# sizes to even. Grey is full range to libswscale when the frames say nothing.
make_converted_fixtures() {
  local format
  for format in yuv420p10le yuv422p10le yuv444p10le gray10le; do
    run_ff "$FF" "ffv1_${format%le}.mkv" \
      -filter_complex "testsrc2=size=176x144:rate=25:duration=0.48,format=${format}[v]" -map "[v]" \
      -c:v ffv1 -level 3 -threads 1 "${EXACT[@]}"
  done
  run_ff "$FF" ffv1_yuv420p10_175x143.mkv \
    -filter_complex "testsrc2=size=175x143:rate=25:duration=0.48,format=rgb24,format=yuv420p10le[v]" -map "[v]" \
    -c:v ffv1 -level 3 -threads 1 "${EXACT[@]}"
  # 10-bit HEVC whose frames say full range (video_full_range_flag in the VUI), which FFV1 can't
  # carry in its own bitstream.
  run_ff "$DEB_FF" hevc_10bit_full_range.mkv \
    -filter_complex "testsrc2=size=320x240:rate=25:duration=0.48,format=yuv420p10le[v]" -map "[v]" \
    -c:v libx265 -preset medium \
    -x265-params "keyint=12:min-keyint=12:scenecut=0:bframes=2:crf=30:frame-threads=1:pools=none:info=0:log-level=error" \
    -bsf:v hevc_metadata=video_full_range_flag=1 "${EXACT[@]}"
}
make_converted_fixtures

# --- Still image ------------------------------------------------------------------------

# pHYs chunk: 11811 pixels per metre (300 DPI).
run_ff "$FF" still_300dpi.png \
  -filter_complex "testsrc2=size=160x120:rate=1:duration=1[v]" -map "[v]" -frames:v 1 -update 1 \
  -c:v png -pix_fmt rgb24 -dpi 300 \
  "${EXACT[@]}"

# --- Audio ------------------------------------------------------------------------------

STEREO_44100="aevalsrc=exprs=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):sample_rate=44100"
MONO_48000="sine=frequency=1000:sample_rate=48000"

run_ff "$FF" aac_lc_stereo_44100.aac \
  -filter_complex "${STEREO_44100}:duration=1[a]" -map "[a]" -c:a aac -b:a 96k "${EXACT[@]}"
run_ff "$FF" aac_lc_stereo_44100.m4a \
  -filter_complex "${STEREO_44100}:duration=1[a]" -map "[a]" -c:a aac -b:a 96k "${EXACT[@]}" -f mp4
run_ff "$FF" aac_lc_mono_48000.aac \
  -filter_complex "${MONO_48000}:duration=1[a]" -map "[a]" -c:a aac -b:a 64k "${EXACT[@]}"
run_ff "$FF" aac_lc_mono_48000.m4a \
  -filter_complex "${MONO_48000}:duration=1[a]" -map "[a]" -c:a aac -b:a 64k "${EXACT[@]}" -f mp4
# FLAC, whose decoder runs frame-threaded and so holds frames back until the end of input.
run_ff "$FF" flac_mono_8000.flac \
  -filter_complex "sine=frequency=440:sample_rate=8000:duration=1[a]" -map "[a]" -c:a flac "${EXACT[@]}"

# Xing/LAME header kept (encoder delay and padding); no ID3 tags.
run_ff "$DEB_FF" mp3_stereo_44100.mp3 \
  -filter_complex "${STEREO_44100}:duration=1.5[a]" -map "[a]" -c:a libmp3lame -b:a 128k \
  -write_xing 1 -id3v2_version 0 -write_id3v1 0 "${EXACT[@]}"

# --- Audio timing and layouts (seeks, holes under frame threads, rate changes) ----------

# Opus from FFmpeg's own encoder: a pre-skip of 120 samples that its decoder drops again after
# every flush.
run_ff "$FF" opus_stereo_48000.opus \
  -filter_complex "aevalsrc=exprs=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):sample_rate=48000:duration=2[a]" \
  -map "[a]" -c:a opus -strict experimental -b:a 48k "${EXACT[@]}"
# 63 short FLAC frames: enough for 16 frame threads to hold frames back on either side of a hole.
run_ff "$FF" flac_mono_8000_short_frames.flac \
  -filter_complex "sine=frequency=440:sample_rate=8000:duration=4[a]" -map "[a]" -c:a flac -frame_size 512 \
  "${EXACT[@]}"
run_ff "$FF" aac_51_48000.m4a \
  -filter_complex "aevalsrc=exprs=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.3*sin(2*PI*500*t)|0.1*sin(2*PI*60*t)|0.3*sin(2*PI*700*t)|0.3*sin(2*PI*800*t):channel_layout=5.1:sample_rate=48000:duration=1[a]" \
  -map "[a]" -c:a aac -b:a 192k "${EXACT[@]}" -f mp4
# Nine channels with no channel order: FFmpeg has no layout for them.
nine_channels="0.2*sin(2*PI*200*t)"
for i in 1 2 3 4 5 6 7 8; do nine_channels+="|0.2*sin(2*PI*$((200 + 100 * i))*t)"; done
run_ff "$FF" pcm_9ch_8000.wav \
  -filter_complex "aevalsrc=exprs=${nine_channels}:sample_rate=8000:duration=0.25[a]" -map "[a]" -c:a pcm_s16le \
  "${EXACT[@]}"
# ADTS that changes from mono 44100 Hz to stereo 48000 Hz and back, as a broadcast capture may.
run_ff "$FF" rate_mono_44100.aac \
  -filter_complex "sine=frequency=500:sample_rate=44100:duration=0.5[a]" -map "[a]" -c:a aac -b:a 64k "${EXACT[@]}"
run_ff "$FF" rate_stereo_48000.aac \
  -filter_complex "aevalsrc=exprs=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):sample_rate=48000:duration=0.5[a]" \
  -map "[a]" -c:a aac -b:a 96k "${EXACT[@]}"
cat "${OUT}/rate_mono_44100.aac" "${OUT}/rate_stereo_48000.aac" "${OUT}/rate_mono_44100.aac" \
  >"${OUT}/aac_adts_rate_change.aac"
rm -f "${OUT}/rate_mono_44100.aac" "${OUT}/rate_stereo_48000.aac"
log "wrote aac_adts_rate_change.aac"

# --- Text subtitles ---------------------------------------------------------------------

cat >"${TMP}/cues.srt" <<'SRT'
1
00:00:00,500 --> 00:00:01,500
First cue

2
00:00:02,000 --> 00:00:03,250
Second cue
<i>in italics</i>

3
00:00:04,000 --> 00:00:04,750
Third cue & last
SRT

# Events 2 and 3 overlap; event 3 carries override tags.
cat >"${TMP}/cues.ass" <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 384
PlayResY: 288
WrapStyle: 0
ScaledBorderAndShadow: yes

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1
Style: Top,Arial,16,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,1,0,8,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,First event
Dialogue: 0,0:00:02.00,0:00:04.00,Default,Alice,0,0,0,,Second event\Nsecond line
Dialogue: 1,0:00:03.00,0:00:03.75,Top,,0,0,0,,{\b1}Overlapping{\b0} event
ASS

run_ff "$FF" sub_subrip.mkv -i "${TMP}/cues.srt" -map 0 -c:s subrip "${EXACT[@]}"
run_ff "$FF" sub_ass.mkv -i "${TMP}/cues.ass" -map 0 -c:s ass "${EXACT[@]}"

# --- Bitmap subtitles -------------------------------------------------------------------

# FFmpeg converts text subtitles to text only and bitmaps to bitmaps, so the bitmap source is a
# hand-written VobSub (.idx + .sub): two outlined, striped boxes on a 720x576 canvas, shown at
# 1.000 s for 1.536 s and at 3.000 s for 1.024 s (stop delays of 135 and 90 ticks of 1024/90000 s).
# The DVD and DVB encoders then re-encode those bitmaps. With "hd", one box on a 1920x1080 canvas
# at 1.000 s, for which the DVB encoder writes a display definition segment.
cat >"${TMP}/boxes.py" <<'PY'
import struct, sys

def run_nibbles(n, c):
    if n < 4:
        return [(n << 2) | c]
    v = (n << 2) | c
    k = 2 if n < 16 else 3 if n < 64 else 4
    return [(v >> (4 * (k - 1 - i))) & 0xF for i in range(k)]

def rle(rows):
    out = bytearray()
    for row in rows:
        nib, i = [], 0
        while i < len(row):
            n = 1
            while i + n < len(row) and row[i + n] == row[i] and n < 255:
                n += 1
            nib += run_nibbles(n, row[i])
            i += n
        if len(nib) % 2:
            nib.append(0)  # each line starts on a byte
        out += bytes((nib[j] << 4) | nib[j + 1] for j in range(0, len(nib), 2))
    return out

def box(w, h, stripe):
    # 2 = outline, 3 = stripe, 1 = fill
    return [[2 if x < 2 or y < 2 or x >= w - 2 or y >= h - 2 else 3 if (x // stripe) % 2 else 1
             for x in range(w)] for y in range(h)]

def subpicture(x, y, w, h, stop_delay, stripe):
    rows = box(w, h, stripe)
    top, bottom = rle(rows[0::2]), rle(rows[1::2])
    top_off = 4
    bottom_off = top_off + len(top)
    ctrl1 = bottom_off + len(bottom)
    x2, y2 = x + w - 1, y + h - 1
    cmds = bytes([0x01,                     # start display
                  0x03, 0x32, 0x10,         # colours: pixel n -> palette entry n
                  0x04, 0xFF, 0xF0,         # pixel 0 transparent, others opaque
                  0x05, x >> 4, ((x & 0xF) << 4) | (x2 >> 8), x2 & 0xFF,
                        y >> 4, ((y & 0xF) << 4) | (y2 >> 8), y2 & 0xFF,
                  0x06]) + struct.pack('>HH', top_off, bottom_off) + b'\xff'
    ctrl2 = ctrl1 + 4 + len(cmds)
    body = top + bottom + struct.pack('>HH', 0, ctrl2) + cmds
    body += struct.pack('>HH', stop_delay, ctrl2) + b'\x02\xff'  # stop display, last sequence
    if len(body) % 2:
        body += b'\xff'
    return struct.pack('>HH', 4 + len(body), ctrl1) + body

def pts_field(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE),
                  (pts >> 7) & 0xFF, 0x01 | ((pts << 1) & 0xFE)])

def ps_pack(pts, payload):
    pack_header = b'\x00\x00\x01\xba' + bytes([0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])
    pes_body = bytes([0x81, 0x80, 5]) + pts_field(pts) + b'\x20' + payload  # sub-stream 0x20
    pes = b'\x00\x00\x01\xbd' + struct.pack('>H', len(pes_body)) + pes_body
    pad = 2048 - len(pack_header) - len(pes)
    assert pad >= 6
    return pack_header + pes + b'\x00\x00\x01\xbe' + struct.pack('>H', pad - 6) + b'\xff' * (pad - 6)

# (start ms, stop delay, x, y, w, h, stripe width)
cues = [(1000, 135, 280, 500, 160, 32, 8),
        (3000, 90, 240, 480, 240, 40, 16)]
base = sys.argv[1]
canvas = "720x576"
if len(sys.argv) > 2 and sys.argv[2] == "hd":
    canvas, cues = "1920x1080", [(1000, 135, 840, 1000, 240, 40, 16)]
sub = bytearray()
idx = ["# VobSub index file, v7 (do not modify this line!)",
       "size: " + canvas,
       "palette: 000000, ffffff, 000000, 808080, " + ", ".join(["000000"] * 12),
       "", "id: en, index: 0"]
for start, stop, x, y, w, h, stripe in cues:
    idx.append("timestamp: %02d:%02d:%02d:%03d, filepos: %09x" % (
        start // 3600000, start // 60000 % 60, start // 1000 % 60, start % 1000, len(sub)))
    sub += ps_pack(start * 90, subpicture(x, y, w, h, stop, stripe))
with open(base + '.sub', 'wb') as f:
    f.write(sub)
with open(base + '.idx', 'w') as f:
    f.write('\n'.join(idx) + '\n')
PY
python3 "${TMP}/boxes.py" "${TMP}/boxes"
python3 "${TMP}/boxes.py" "${TMP}/boxes_hd" hd

run_ff "$FF" sub_dvdsub.mkv -i "${TMP}/boxes.idx" -map 0 -c:s dvdsub "${EXACT[@]}"
run_ff "$FF" sub_dvbsub.mkv -i "${TMP}/boxes.idx" -map 0 -c:s dvbsub "${EXACT[@]}"
run_ff "$FF" sub_dvbsub.ts -i "${TMP}/boxes.idx" -map 0 -c:s dvbsub "${EXACT[@]}"
run_ff "$FF" sub_dvbsub_hd.ts -i "${TMP}/boxes_hd.idx" -map 0 -c:s dvbsub "${EXACT[@]}"

# --- PGS segment writer -----------------------------------------------------------------

# FFmpeg has no PGS encoder: the PGS fixtures are written segment by segment with this module,
# which their scripts import from ${TMP}.
write_pgs_writer() {
  cat >"${TMP}/pgs_writer.py" <<'PY'
import struct

# Palette entries (index, Y, Cr, Cb, alpha): the white inside and the black frame of a box.
BOX_COLOURS = [(1, 235, 128, 128, 255), (2, 16, 128, 128, 255)]

def segment(pts, kind, body):
    return b'PG' + struct.pack('>IIBH', pts, 0, kind, len(body)) + body

def rle(rows):
    out = bytearray()
    for row in rows:
        i = 0
        while i < len(row):
            n = 1
            while i + n < len(row) and row[i + n] == row[i] and n < 16383:
                n += 1
            c = row[i]
            if c != 0 and n < 3:
                out += bytes([c]) * n
            elif c == 0:
                out += bytes([0, n]) if n < 64 else bytes([0, 0x40 | (n >> 8), n & 0xFF])
            else:
                out += bytes([0, 0x80 | n, c]) if n < 64 else bytes([0, 0xC0 | (n >> 8), n & 0xFF, c])
            i += n
        out += b'\x00\x00'
    return bytes(out)

def composition(pts, width, height, number, state, objects):
    body = struct.pack('>HHBHBBBB', width, height, 0x10, number, state, 0, 0, len(objects))
    for x, y in objects:
        body += struct.pack('>HBBHH', 0, 0, 0, x, y)
    return segment(pts, 0x16, body)

def window(pts, x, y, width, height):
    return segment(pts, 0x17, struct.pack('>BBHHHH', 1, 0, x, y, width, height))

def palette(pts, version, entries):
    return segment(pts, 0x14, struct.pack('>BB', 0, version) + b''.join(bytes(entry) for entry in entries))

# A box of colour 1 inside a frame of colour 2, border pixels wide.
def framed_box(width, height, border):
    return [[2 if x < border or y < border or x >= width - border or y >= height - border else 1
             for x in range(width)] for y in range(height)]

def picture(pts, width, height, rows):
    data = struct.pack('>HH', width, height) + rle(rows)
    return segment(pts, 0x15, struct.pack('>HBB', 0, 0, 0xC0) + len(data).to_bytes(3, 'big') + data)

def end(pts):
    return segment(pts, 0x80, b'')
PY
}

# --- Subtitles on a file's time line, PGS display sets, legacy text encodings -------------

# Video and DVB subtitles in one transport stream: the boxes of boxes.idx (1 s and 3 s) over a
# 4.5 s picture that starts with them ("after": the first subtitle 1 s after the video start),
# 1.5 s later ("before": the first subtitle less than 1 s before the video, which FFmpeg then
# takes as the file's start) or 3 s later ("early": more than 1 s before, which FFmpeg ignores
# for the file's start, so the subtitle lies before it).
subtitle_timeline_fixtures() {
  local video="testsrc2=size=64x48:rate=5:duration=4.5,format=yuv420p"
  local name offset
  for name in after:0 before:1.5 early:3; do
    offset="${name#*:}"
    run_ff "$FF" "av_dvbsub_${name%:*}.ts" -i "${TMP}/boxes.idx" -filter_complex "${video},setpts=PTS+${offset}/TB[v]" \
      -map "[v]" -map 0:s -c:v mpeg2video -bf 0 -g 5 -q:v 10 -c:s dvbsub "${EXACT[@]}"
  done

  # The .sup is written segment by segment. Display sets at 1 s (epoch start, one box), 3 s
  # (normal, clears), 8 s (acquisition point, the box again, its object sent anew) and 10 s
  # (normal, clears); the object, palette and end segments are stamped 20 ms before their
  # composition, as muxers that stamp decoding times do.
  write_pgs_writer
  cat >"${TMP}/pgs.py" <<'PY'
import sys
from pgs_writer import BOX_COLOURS, composition, end, framed_box, palette, picture, window

W, H = 720, 576

def display_set(ms, number, state, box):
    pts = ms * 90
    early = pts - 20 * 90
    out = composition(pts, W, H, number, state, [box[:2]] if box else [])
    if box:
        x, y, w, h = box
        out += window(pts, x, y, w, h)
        out += palette(early, 0, [(0, 0, 0, 0, 0)] + BOX_COLOURS)
        out += picture(early, w, h, framed_box(w, h, 2))
    return out + end(early)

box = (280, 500, 160, 32)
sets = [(1000, 0, 0x80, box), (3000, 1, 0x00, None), (8000, 2, 0x40, box), (10000, 3, 0x00, None)]
with open(sys.argv[1], 'wb') as f:
    f.write(b''.join(display_set(*s) for s in sets))
PY
  python3 "${TMP}/pgs.py" "${OUT}/sub_pgs.sup"
  log "wrote sub_pgs.sup"

  # Raw SubRip in single-byte encodings: the second and third cues are not ASCII.
  cat >"${TMP}/legacy.py" <<'PY'
import sys
texts = {
    'latin1': ('iso-8859-1', ['Plain ASCII', 'Caf\u00e9 cr\u00e8me', 'Gr\u00fc\u00dfe aus K\u00f6ln']),
    'cp1252': ('cp1252', ['Plain ASCII', '\u201cQuoted\u201d \u2013 20 \u20ac', 'Na\u00efve fa\u00e7ade']),
    'cp1251': ('cp1251', ['Plain ASCII', '\u041f\u0440\u0438\u0432\u0435\u0442', '\u0401\u043b\u043a\u0430 \u2116 5']),
}
name = sys.argv[2]
encoding, lines = texts[name]
cues = ''.join('%d\n00:00:0%d,000 --> 00:00:0%d,500\n%s\n\n' % (i + 1, i + 1, i + 1, t) for i, t in enumerate(lines))
with open(sys.argv[1], 'wb') as f:
    f.write(cues.encode(encoding))
PY
  for name in latin1 cp1252 cp1251; do
    python3 "${TMP}/legacy.py" "${OUT}/sub_${name}.srt" "$name"
    log "wrote sub_${name}.srt"
  done
}
subtitle_timeline_fixtures

# --- Decode tool: a file with an attachment stream ---------------------------------------

# The subtitle cues and, as stream #1, a small attachment in place of a font: the decode tool
# names the kind of a stream it does not decode.
make_attachment_fixture() {
  printf 'not a real font\n' >"${TMP}/placeholder.ttf"
  run_ff "$FF" attachment_font.mkv -i "${TMP}/cues.srt" -map 0 -c:s subrip \
    -attach "${TMP}/placeholder.ttf" -metadata:s:t mimetype=application/x-truetype-font "${EXACT[@]}"
}
make_attachment_fixture

# --- Decode tool: PGS subtitles ---------------------------------------------------------

# The display sets are written with the PGS segment writer into a raw .sup stream and copied
# into Matroska. Two boxes (white inside a black frame) on a 720x480 canvas,
# shown at 1.0 s and 3.0 s, cleared at 2.5 s and 4.0 s.
make_pgs_fixture() {
  write_pgs_writer
  cat >"${TMP}/pgs_boxes.py" <<'PY'
# Writes a PGS (.sup) stream: two boxes shown and cleared in turn on a 720x480 canvas.
import sys
from pgs_writer import BOX_COLOURS, composition, end, framed_box, palette, picture, window

def display_set(pts, number, x, y, width, height, palette_version):
    return (composition(pts, 720, 480, number, 0x80, [(x, y)]) + window(pts, x, y, width, height) +
            palette(pts, palette_version, BOX_COLOURS) + picture(pts, width, height, framed_box(width, height, 1)) +
            end(pts))

def clear_set(pts, number, x, y, width, height):
    return composition(pts, 720, 480, number, 0x00, []) + window(pts, x, y, width, height) + end(pts)

stream = (display_set(90000, 0, 100, 400, 64, 16, 0) + clear_set(225000, 1, 100, 400, 64, 16) +
          display_set(270000, 2, 300, 380, 120, 40, 0) + clear_set(360000, 3, 300, 380, 120, 40))
with open(sys.argv[1], "wb") as out:
    out.write(stream)
PY
  python3 "${TMP}/pgs_boxes.py" "${TMP}/pgs_boxes.sup"
  run_ff "$FF" sub_pgs.mkv -i "${TMP}/pgs_boxes.sup" -map 0 -c:s copy "${EXACT[@]}"
}
make_pgs_fixture

# --- A still image beyond 8K -----------------------------------------------------------

# A 6144 x 6144 grey PNG (37.7 million pixels, more than the 8192 x 4352 that moving pictures may
# have): written here, since its rows of zeros deflate to a few tens of kilobytes.
make_large_still_fixture() {
  python3 - "${OUT}/still_gray_6144.png" <<'PY'
import struct, sys, zlib
width = height = 6144
rows = b"".join(b"\0" + bytes(width) for _ in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
              chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
PY
  log "wrote still_gray_6144.png"
}
make_large_still_fixture

# --- Checks -----------------------------------------------------------------------------

# NAL unit types of the HEVC stream: 21 = CRA, 8/9 = RASL.
nal_types="$("$FF" -hide_banner -nostdin -i "${OUT}/hevc_open_gop.mkv" -map 0:v -c copy \
  -bsf:v trace_headers -f null - 2>&1 | awk '/nal_unit_type/ { print $NF }' | sort -n | uniq | tr '\n' ' ')"
case " ${nal_types}" in *" 21 "*) ;; *) die "hevc_open_gop.mkv has no CRA picture (types: ${nal_types})";; esac
case " ${nal_types}" in *" 8 "*|*" 9 "*) ;; *) die "hevc_open_gop.mkv has no RASL picture (types: ${nal_types})";; esac

field_order="$("$FFPROBE" -v error -select_streams v:0 -show_entries stream=field_order -of default=nw=1:nk=1 \
  "${OUT}/mpeg2_interlaced_tff.ts" | sort -u)"
[ "$field_order" = "tt" ] || die "mpeg2_interlaced_tff.ts has field_order '${field_order}', expected tt"

# pHYs: 9 data bytes, 0x2e23 = 11811 pixels per metre on both axes, unit 1 (metre).
od -An -tx1 -v "${OUT}/still_300dpi.png" | tr -d ' \n' | grep -q '000000097048597300002e2300002e2301' ||
  die "still_300dpi.png has no 300 DPI pHYs chunk"

# --- Summary ----------------------------------------------------------------------------

printf '\n%-26s %8s  %s\n' FILE BYTES STREAMS
total=0
for f in "${OUT}"/*; do
  name="$(basename "$f")"
  size="$(stat -c %s "$f")"
  total=$((total + size))
  streams="$("$FFPROBE" -v error -show_entries stream=codec_name,width,height,field_order,sample_rate,channels \
    -of compact=p=0:nk=0 "$f" | awk 'NF && !seen[$0]++' | sed 's/|/ /g' | paste -sd ';' -)"
  printf '%-26s %8d  %s\n' "$name" "$size" "$streams"
done
printf '%-26s %8d\n' total "$total"
printf 'HEVC NAL unit types present: %s\n' "$nal_types"
