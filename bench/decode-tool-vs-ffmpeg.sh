#!/usr/bin/env bash
# Frames per second of the main-job tool (quodrin-decode, through the loaded plug-in) against the
# FFmpeg 7.1 command-line tool on a 1080p H.264 clip made here, in two pairs:
#   checksums off: quodrin-decode --no-checksum   vs  ffmpeg -threads auto -i clip -f null -
#   checksums on:  quodrin-decode                 vs  ffmpeg -threads auto -i clip -f framemd5 -
# Each repetition runs the four commands once, the order of each pair alternating, and times the
# whole process (start-up, demuxing and output included). The report gives the median frames per
# second of each command and the median of the per-repetition ratios (tool / FFmpeg).
#
# Then the conversion path, on a 1080p 10-bit HEVC clip made here, which the tool converts to its
# 8-bit output as FFmpeg does with -pix_fmt yuv420p:
#   quodrin-decode --no-checksum   vs  ffmpeg -threads auto -i clip -pix_fmt yuv420p -f null -
# each run under /usr/bin/time -v, alternating; the report gives the medians of wall time, system
# time and minor page faults of both, and the ratios of the medians (tool / FFmpeg).
#
# usage: bench/decode-tool-vs-ffmpeg.sh [BUILD_DIR]     (default build/release)
# environment: BENCH_RUNS repetitions (5), BENCH_SECONDS clip length (20), BENCH_CPUS a CPU list
# for taskset to run every command on (all CPUs when unset), BENCH_CLIP an existing clip to use
# instead of making one, BENCH_CLIP10 the same for the 10-bit clip, BENCH_TOOL another build of
# the tool, BENCH_ONLY "h264" or "conversion" to run one part only.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${ROOT}/build/release}"
TOOL="${BENCH_TOOL:-${BUILD}/tools/quodrin-decode}"
FF="${QUODRIN_DEPS_DIR:-$HOME/.cache/quodrin-deps}/ffmpeg/bin/ffmpeg"
DEB_FF=/usr/bin/ffmpeg
RUNS="${BENCH_RUNS:-5}"
SECONDS_LONG="${BENCH_SECONDS:-20}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { printf '[bench] %s\n' "$*" >&2; }
die() { printf 'decode-tool-vs-ffmpeg: %s\n' "$*" >&2; exit 1; }

[ -x "$TOOL" ] || die "no ${TOOL}; build it first (cmake --preset release && cmake --build --preset release)"
[ -x "$FF" ] || die "no FFmpeg 7.1 tool at ${FF}"
PIN=()
if [ -n "${BENCH_CPUS:-}" ]; then PIN=(taskset -c "$BENCH_CPUS"); fi

TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

ONLY="${BENCH_ONLY:-}"
CLIP="${BENCH_CLIP:-}"
CLIP10="${BENCH_CLIP10:-}"
if { [ -z "$CLIP" ] && [ "$ONLY" != conversion ]; } || { [ -z "$CLIP10" ] && [ "$ONLY" != h264 ]; }; then
  if [ ! -x "$DEB_FF" ]; then
    log "installing Debian's ffmpeg for libx264 and libx265"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg ||
      { $SUDO apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg; }
  fi
fi
if [ -z "$CLIP" ] && [ "$ONLY" != conversion ]; then
  CLIP="${TMP}/clip_1080p_h264.mp4"
  log "making a ${SECONDS_LONG} s 1080p30 H.264 clip (High profile, B-frames; noise keeps the bit rate real)"
  "${PIN[@]}" "$DEB_FF" -nostdin -hide_banner -loglevel error \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=${SECONDS_LONG},noise=alls=3:allf=t" \
    -c:v libx264 -preset veryfast -profile:v high -crf 23 -bf 3 -g 60 -pix_fmt yuv420p -an "$CLIP"
fi

if [ -z "$CLIP10" ] && [ "$ONLY" != h264 ]; then
  CLIP10="${TMP}/clip_1080p_hevc10.mkv"
  log "making a ${SECONDS_LONG} s 1080p30 10-bit HEVC clip"
  "${PIN[@]}" "$DEB_FF" -nostdin -hide_banner -loglevel error \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=${SECONDS_LONG},noise=alls=3:allf=t,format=yuv420p10le" \
    -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le -an "$CLIP10"
fi

now() { date +%s%N; }

# Runs a command with its output thrown away; prints its wall time in seconds.
timed() {
  local start end
  start="$(now)"
  "${PIN[@]}" "$@" > /dev/null 2> "${TMP}/stderr" || { cat "${TMP}/stderr" >&2; die "failed: $*"; }
  end="$(now)"
  awk -v ns="$((end - start))" 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

bench_h264() {
  tool_null=(env GLOG_minloglevel=2 "$TOOL" --no-checksum "$CLIP")
  tool_md5=(env GLOG_minloglevel=2 "$TOOL" "$CLIP")
  ff_null=("$FF" -nostdin -hide_banner -loglevel error -threads auto -i "$CLIP" -f null -)
  ff_md5=("$FF" -nostdin -hide_banner -loglevel error -threads auto -i "$CLIP" -f framemd5 -)

  # The frame count, and a check that both tools decode the same pictures.
  "${PIN[@]}" "${tool_md5[@]}" > "${TMP}/tool.txt"
  "${PIN[@]}" "${ff_md5[@]}" > "${TMP}/ff.txt"
  FRAMES="$(grep -c '^frame ' "${TMP}/tool.txt")"
  [ "$FRAMES" -gt 0 ] || die "the tool decoded no frames"
  sed -n 's/.* md5=\([0-9a-f]*\)$/\1/p' "${TMP}/tool.txt" > "${TMP}/tool.md5"
  grep -v '^#' "${TMP}/ff.txt" | awk -F', *' '{ print $6 }' > "${TMP}/ff.md5"
  if cmp -s "${TMP}/tool.md5" "${TMP}/ff.md5"; then SAME="yes"; else SAME="NO"; fi
  log "clip: ${CLIP} ($(stat -c %s "$CLIP") bytes), ${FRAMES} frames; checksums equal to FFmpeg's framemd5: ${SAME}"

  : > "${TMP}/times"
  for run in $(seq 1 "$RUNS"); do
    # Alternating order within each pair, so that neither command always runs on a warm cache.
    if [ $((run % 2)) -eq 1 ]; then
      tn="$(timed "${tool_null[@]}")"; fn="$(timed "${ff_null[@]}")"
      fm="$(timed "${ff_md5[@]}")"; tm="$(timed "${tool_md5[@]}")"
    else
      fn="$(timed "${ff_null[@]}")"; tn="$(timed "${tool_null[@]}")"
      tm="$(timed "${tool_md5[@]}")"; fm="$(timed "${ff_md5[@]}")"
    fi
    echo "$tn $fn $tm $fm" >> "${TMP}/times"
    log "run ${run}: tool ${tn} s, ffmpeg -f null ${fn} s; tool with checksums ${tm} s, ffmpeg -f framemd5 ${fm} s"
  done

  awk -v frames="$FRAMES" -v runs="$RUNS" '
    function median(values, count,   i, j, t) {
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
        if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
      return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { tn[NR] = frames / $1; fn[NR] = frames / $2; tm[NR] = frames / $3; fm[NR] = frames / $4
      rn[NR] = $2 / $1; rm[NR] = $4 / $3 }
    END {
      printf "frames per second, median of %d runs over %d frames:\n", runs, frames
      printf "  checksums off: quodrin-decode %.1f, ffmpeg -f null %.1f, ratio %.3f\n",
             median(tn, NR), median(fn, NR), median(rn, NR)
      printf "  checksums on:  quodrin-decode %.1f, ffmpeg -f framemd5 %.1f, ratio %.3f\n",
             median(tm, NR), median(fm, NR), median(rm, NR)
    }' "${TMP}/times"
}

# Runs a command under /usr/bin/time -v with its output thrown away; prints its wall time, system
# time (seconds) and minor page faults.
measured() {
  "${PIN[@]}" /usr/bin/time -v -o "${TMP}/time" "$@" > /dev/null 2> "${TMP}/stderr" ||
    { cat "${TMP}/stderr" >&2; die "failed: $*"; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, part, ":"); wall = 0
                                for (i = 1; i <= n; i++) wall = wall * 60 + part[i] }
    /System time \(seconds\)/ { sys = $2 }
    /Minor \(reclaiming a frame\) page faults/ { faults = $2 }
    END { printf "%s %s %s\n", wall, sys, faults }' "${TMP}/time"
}

bench_conversion() {
  [ -x /usr/bin/time ] || die "no /usr/bin/time (Debian package time)"
  local tool=(env GLOG_minloglevel=2 "$TOOL" --no-checksum "$CLIP10")
  local ff=("$FF" -nostdin -hide_banner -loglevel error -threads auto -i "$CLIP10" -pix_fmt yuv420p -f null -)

  # The same pictures as FFmpeg's conversion, or the comparison means nothing.
  env GLOG_minloglevel=2 "${PIN[@]}" "$TOOL" "$CLIP10" > "${TMP}/tool10.txt"
  "${PIN[@]}" "$FF" -nostdin -hide_banner -loglevel error -threads auto -i "$CLIP10" -pix_fmt yuv420p \
    -f framemd5 - > "${TMP}/ff10.txt"
  local frames same
  frames="$(grep -c '^frame ' "${TMP}/tool10.txt")"
  [ "$frames" -gt 0 ] || die "the tool decoded no frames of the 10-bit clip"
  sed -n 's/.* md5=\([0-9a-f]*\)$/\1/p' "${TMP}/tool10.txt" > "${TMP}/tool10.md5"
  grep -v '^#' "${TMP}/ff10.txt" | awk -F', *' '{ print $6 }' > "${TMP}/ff10.md5"
  if cmp -s "${TMP}/tool10.md5" "${TMP}/ff10.md5"; then same="yes"; else same="NO"; fi
  log "10-bit clip: ${CLIP10}, ${frames} frames, output $(sed -n '2s/.* format=\([^ ]*\) .*/\1/p' "${TMP}/tool10.txt");" \
    "checksums equal to ffmpeg -pix_fmt yuv420p: ${same}"

  : > "${TMP}/conversion"
  local run t f
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) -eq 1 ]; then t="$(measured "${tool[@]}")"; f="$(measured "${ff[@]}")"
    else f="$(measured "${ff[@]}")"; t="$(measured "${tool[@]}")"; fi
    echo "$t $f" >> "${TMP}/conversion"
    log "run ${run}: tool wall/sys/faults ${t}; ffmpeg -pix_fmt yuv420p ${f}"
  done
  awk -v runs="$RUNS" '
    function median(values, count,   i, j, t) {
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
        if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
      return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    }
    { tw[NR] = $1; ts[NR] = $2; tf[NR] = $3; fw[NR] = $4; fs[NR] = $5; ff[NR] = $6 }
    END {
      w1 = median(tw, NR); w2 = median(fw, NR); s1 = median(ts, NR); s2 = median(fs, NR)
      f1 = median(tf, NR); f2 = median(ff, NR)
      printf "conversion to yuv420p, median of %d runs (quodrin-decode --no-checksum / ffmpeg -pix_fmt yuv420p):\n", runs
      printf "  wall %.2f s / %.2f s (%.2fx), system %.2f s / %.2f s (%.2fx), minor page faults %d / %d (%.2fx)\n",
             w1, w2, w1 / w2, s1, s2, (s2 > 0 ? s1 / s2 : 0), f1, f2, f1 / f2
    }' "${TMP}/conversion"
}

if [ "$ONLY" != conversion ]; then bench_h264; fi
if [ "$ONLY" != h264 ]; then bench_conversion; fi
