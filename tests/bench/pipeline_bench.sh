#!/usr/bin/env bash
# Whole-pipeline throughput: tesmora decoding a 1080p H.264 MPEG-TS file (read at full speed by
# the in-process demuxer through --source rtsp) and rendering, encoding and publishing the three
# default branches (no detection), against ffmpeg decoding the same file and encoding the same
# three outputs with libx264 at the same settings. Prints frames per second of both and their
# ratio. Usage: tests/bench/pipeline_bench.sh [frames] (default 300); needs a built build/.
# BASELINE=path/to/another/tesmora also runs that one, right after, for a before/after pair on the
# same load. The load average is printed beside the figures: they mean little on a busy machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
frames=${1:-300}
tesmora=$(realpath "${TESMORA:-$top/build/tesmora}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clip=$work/bench-1080p.ts
seconds=$(( (frames + 29) / 30 + 1 ))
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds" \
  -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -f mpegts "$clip"

# Wall, user and system seconds of a command and its children, into the file named first.
TIMEFORMAT='%R %U %S'
timed() {
  local into=$1
  shift
  { time "$@" ; } 2>"$into.time"
  tail -1 "$into.time" >"$into"
}
cpu_use() { awk '{ printf "%.2f", ($2 + $3) / $1 }' "$1"; }

# Runs one tesmora binary ($1) on the clip; its wall/user/sys seconds go to $work/$2.t. It runs in
# the scratch folder, where it finds no default model under ./model: no detection, as in ffmpeg's
# run (tests/bench/ai_pipeline_bench.sh measures the pipeline with detection).
run_tesmora() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # --detail-info for the branch counters in the sampled trace lines (a few lines per picture).
  if ! (cd "$work" && timed "$work/$2.t" "$1" --source rtsp --rtsp-input-url "$clip" \
    --camera-width 1920 --camera-height 1080 --frame-limit "$frames" --perf-interval-ms 0 \
    --rtsp-port "$port" --detail-info >"$work/$2.out" 2>"$work/$2.err"); then
    echo "$1 failed:"; tail -20 "$work/$2.out" "$work/$2.err"; exit 1
  fi
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_tesmora "$tesmora" tesmora
tesmora_fps=$(awk -v n="$frames" '{ print n / $1 }' "$work/tesmora.t")
branches=$(grep -o 'branch_stats: .*' "$work/tesmora.out" | tail -1)
drops=$(echo "$branches" | grep -o 'dropped=[0-9]*' | awk -F= '{ s += $2 } END { print s + 0 }')
if [[ -n ${BASELINE:-} ]]; then
  run_tesmora "$(realpath "$BASELINE")" baseline
  baseline_fps=$(awk -v n="$frames" '{ print n / $1 }' "$work/baseline.t")
fi

# The same work with ffmpeg: main letterboxed to 1280x720 at 4 Mbit/s, sub centre-cropped to
# 640x480 at 2 Mbit/s, ai at the input size at 4 Mbit/s; x264 as the encoder stand-in sets it up
# (ultrafast/zerolatency with CABAC and the 8x8 transform, high profile), GOP 30.
x264="-c:v libx264 -preset ultrafast -tune zerolatency -x264-params cabac=1:8x8dct=1 -profile:v high -g 30 -pix_fmt yuv420p"
timed "$work/ffmpeg.t" ffmpeg -nostdin -v error -i "$clip" -frames:v "$frames" -filter_complex \
  "[0:v]split=3[a][b][c];[a]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2[m];[b]scale=640:480:force_original_aspect_ratio=increase,crop=640:480[s]" \
  -map "[m]" $x264 -b:v 4M -f null - \
  -map "[s]" $x264 -b:v 2M -f null - \
  -map "[c]" $x264 -b:v 4M -f null -
ffmpeg_fps=$(awk -v n="$frames" '{ print n / $1 }' "$work/ffmpeg.t")

printf 'frames: %d (1920x1080 H.264 in; main 1280x720 + sub 640x480 + ai 1920x1080 H.264 out)\n' "$frames"
printf 'tesmora: %.1f fps, cpu in use %s of %s cores (%s s wall, %s s user, %s s sys)\n' \
  "$tesmora_fps" "$(cpu_use "$work/tesmora.t")" "$(nproc)" $(cat "$work/tesmora.t")
printf 'ffmpeg:  %.1f fps, cpu in use %s of %s cores (%s s wall, %s s user, %s s sys)\n' \
  "$ffmpeg_fps" "$(cpu_use "$work/ffmpeg.t")" "$(nproc)" $(cat "$work/ffmpeg.t")
printf 'ratio tesmora/ffmpeg: %.2f\n' "$(echo "$tesmora_fps / $ffmpeg_fps" | bc -l)"
if [[ -n ${BASELINE:-} ]]; then
  printf 'baseline: %.1f fps, cpu in use %s of %s cores; ratio tesmora/baseline: %.2f\n' \
    "$baseline_fps" "$(cpu_use "$work/baseline.t")" "$(nproc)" \
    "$(echo "$tesmora_fps / $baseline_fps" | bc -l)"
fi
printf 'branch-queue drops: %d (%s)\n' "$drops" "${branches:-no branch counters found}"
printf 'load average: %s before, %s after\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
