#!/usr/bin/env bash
# The web interface's cost to the video: one tesmora run (a 720p30 H.264 file in real time, the
# three default streams, the demo detector) measured in three phases side by side: no viewers,
# four live MJPEG views (one per stream and a second on the main stream, 5 pictures a second)
# plus a client that reads a live view one byte a second, and no viewers again. Per phase it
# prints the published frame rate of each stream (from the pictures counters of /metrics) and
# the resident memory (the largest seen), then the ratio of the frame rates with viewers to
# those without.
# Usage: tests/bench/web_viewers_bench.sh [seconds per phase] (default 20); needs a built build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
tesmora=${TESMORA:-$top/build/tesmora}
model=$top/build/model/demo_detector_rk3588.rknn
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

clip=$work/bench-720p30.mp4
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=10" \
  -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p "$clip"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rtsp_port=$(free_port)
http_port=$(free_port)
base=http://127.0.0.1:$http_port
"$tesmora" --localvideo "$clip" --camera-width 1280 --camera-height 720 --fps 30 --model "$model" \
  --rtsp-port "$rtsp_port" --http-port "$http_port" >"$work/out.log" 2>"$work/err.log" &
tesmora_pid=$!
pids+=("$tesmora_pid")
for _ in $(seq 60); do curl -sf "$base/api/stats" >/dev/null && break; sleep 0.5; done
sleep 3  # past the start

streams=(camera camera_sub camera_ai)
metric() {  # metric NAME STREAM
  curl -s "$base/metrics" | awk -v key="$1{stream=\"$2\"}" '$1 == key {print $2}'
}
rss_mb() { curl -s "$base/metrics" | awk '$1 == "process_resident_memory_bytes" {printf "%.1f", $2 / 1048576}'; }

# phase NAME: the frame rate of each stream over the phase and the largest resident memory.
phase() {
  local name=$1 start=() end=() max_rss=0 rss
  for s in "${streams[@]}"; do start+=("$(metric tesmora_pictures_out_total "$s")"); done
  local t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq "$seconds"); do
    sleep 1
    rss=$(rss_mb)
    max_rss=$(echo "if ($rss > $max_rss) $rss else $max_rss" | bc -l)
  done
  t1=$(date +%s.%N)
  for s in "${streams[@]}"; do end+=("$(metric tesmora_pictures_out_total "$s")"); done
  local line="$name"
  for i in "${!streams[@]}"; do
    line+=$(printf ' %8.2f' "$(echo "(${end[$i]} - ${start[$i]}) / ($t1 - $t0)" | bc -l)")
  done
  echo "$line $(printf '%8.1f' "$max_rss")" | tee -a "$work/table"
}

echo "phase            camera camera_sub camera_ai  RSS MiB (max)"
phase "none        "
view_pids=()
for s in camera camera_sub camera_ai camera; do
  curl -s -o /dev/null "$base/api/$s/mjpeg?fps=5" &
  view_pids+=("$!")
done
# The slow reader: a live view of the main stream at its highest rate, read one byte a second.
python3 - "$http_port" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /api/camera/mjpeg?fps=15 HTTP/1.1\r\nHost: bench\r\n\r\n")
while True:
    if not s.recv(1):
        break
    time.sleep(1)
PY
view_pids+=("$!")
pids+=("${view_pids[@]}")
sleep 1
phase "4 views+slow"
for pid in "${view_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
sleep 1
phase "none again  "

# The table's rows: none, views, none again; the columns after the name: the three rates.
awk '{rate[NR, 1] = $(NF - 3); rate[NR, 2] = $(NF - 2); rate[NR, 3] = $(NF - 1)}
     END {printf "ratio with viewers / without (mean of both phases without):";
          for (i = 1; i <= 3; i++) printf " %.3f", rate[2, i] / ((rate[1, i] + rate[3, i]) / 2); print ""}' "$work/table"
kill -INT "$tesmora_pid"
wait "$tesmora_pid" || true
