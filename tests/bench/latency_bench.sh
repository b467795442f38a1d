#!/usr/bin/env bash
# Latency from a camera's picture to the picture decoded by an RTSP client of tesmora: the
# latency probe's stamping camera (build/tools/stamp_source, H.264 over RTSP) feeds tesmora
# through --source rtsp, and one latency_reader per published stream (main, sub, ai), all three
# at once, decodes the stamps. Prints the camera read directly first (what the camera and the
# reader add by themselves), then each stream's median, p95 and max in milliseconds, and the
# load average before and after (the figures mean little on a machine that cannot keep up).
# Usage: tests/bench/latency_bench.sh [pictures] (default 300 per reader); needs a built build/.
# CAMERA_SIZE=WxH (default 1920x1080) and CAMERA_FPS (default 30) set the camera; SKIP (default
# 90) is the number of pictures each reader leaves out first, while tesmora settles after its
# start (opening the encoders and media delays the first pictures, which it then catches up).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
pictures=${1:-300}
skip=${SKIP:-90}
build=${BUILD_DIR:-$top/build}
tesmora=${TESMORA:-$build/tesmora}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits up to $2 seconds for the file $1 to contain $3.
wait_for_text() {
  for _ in $(seq $(( $2 * 10 ))); do
    grep -q "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$3' in $1:"; cat "$1"; return 1
}

size=${CAMERA_SIZE:-1920x1080}
width=${size%x*}
height=${size#*x}
fps=${CAMERA_FPS:-30}
camera_port=$(free_port)
"$build/tools/stamp_source" --port "$camera_port" --width "$width" --height "$height" --fps "$fps" \
  >"$work/camera.out" 2>"$work/camera.err" &
pids+=($!)
wait_for_text "$work/camera.out" 20 serving
camera=rtsp://127.0.0.1:$camera_port/stamp

printf '%-8s %s\n' load "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %s\n' camera "$("$build/tools/latency_reader" "$camera" --pictures "$pictures" --skip "$skip")"

port=$(free_port)
echo "camera ${width}x${height} at $fps fps"
"$tesmora" --source rtsp --rtsp-input-url "$camera" --camera-width "$width" --camera-height "$height" \
  --rtsp-port "$port" >"$work/tesmora.out" 2>"$work/tesmora.err" &
pids+=($!)
# The streams are published once the first pictures went through.
published=no
for _ in $(seq 60); do
  if timeout 10 ffprobe -v quiet -rtsp_transport tcp "rtsp://127.0.0.1:$port/live/camera"; then
    published=yes
    break
  fi
  sleep 0.5
done
if [[ $published != yes ]]; then
  echo "tesmora published nothing:"; tail -20 "$work/tesmora.out" "$work/tesmora.err"; exit 1
fi
for stream in camera camera_sub camera_ai; do
  "$build/tools/latency_reader" "rtsp://127.0.0.1:$port/live/$stream" --pictures "$pictures" \
    --skip "$skip" >"$work/$stream.txt" 2>&1 &
  pids+=($!)
done
status=0
for i in 2 3 4; do wait "${pids[$i]}" || status=1; done
for stream in camera camera_sub camera_ai; do
  case $stream in camera) name=main ;; camera_sub) name=sub ;; camera_ai) name=ai ;; esac
  printf '%-8s %s\n' "$name" "$(cat "$work/$stream.txt")"
done
printf '%-8s %s\n' load "$(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
