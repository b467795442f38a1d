#!/usr/bin/env bash
# Detection beside the video: tesmora playing a 1080p30 H.264 file in real time with the three
# default branches, once without detection, once with a model, and once with the model and the
# track events on (events file, and an MQTT broker when mosquitto is installed: one is started on
# a free loopback port), side by side. Prints per run the output frame rate of each stream (from
# the branches' own performance lines), the branch-queue drops, the CPU time, the detection rate
# and the final [AI-MATCH-PERF] hit rate, then the events run against the detection run.
# Usage: tests/bench/ai_pipeline_bench.sh [seconds] [model] (default 30 s, model/yolov8n_rk3588.rknn
# (scripts/get-model), else the random-weight build/random-weights/yolov8n_rk3588.rknn;
# build/model/demo_detector_rk3588.rknn finds the coloured shapes of the clip, so that events happen);
# needs a built build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
default_model=$top/model/yolov8n_rk3588.rknn
[[ -s $default_model ]] || default_model=$top/build/random-weights/yolov8n_rk3588.rknn
model=$(realpath "${2:-$default_model}")
tesmora=${TESMORA:-$top/build/tesmora}
[[ -s "$model" ]] || { echo "no model at $model (scripts/get-model or scripts/build makes one)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clip=$work/bench-1080p30.mp4
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=10" \
  -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p "$clip"
frames=$((seconds * 30))

# run NAME [tesmora options...]: runs from an empty folder, so no model is found unless given.
run() {
  local name=$1; shift
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/$name"
  local start end
  start=$(date +%s.%N)
  TIMEFORMAT='%U %S'
  { time (cd "$work/$name" && "$tesmora" --localvideo "$clip" --camera-width 1920 --camera-height 1080 \
    --frame-limit "$frames" --perf-interval-ms 5000 --detail-info --rtsp-port "$port" "$@" \
    >"$work/$name/out.log" 2>"$work/$name/err.log") ; } 2>"$work/$name/cpu" ||
    { echo "$name: tesmora failed"; tail "$work/$name/err.log"; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l >"$work/$name/wall"
}

# report NAME: the figures of one run. Frame rates average the performance windows after the first.
report() {
  local name=$1 log=$work/$1/out.log wall
  wall=$(cat "$work/$name/wall")
  printf '%-7s wall %5.1f s' "$name" "$wall"
  for role in main sub ai; do
    awk -v role="[$role]" '$0 ~ /\[V2-PERF\]/ && index($0, role) {
        for (i = 1; i <= NF; i++) if ($i ~ /^fps=/) { v = substr($i, 5); n++; if (n > 1) { s += v; k++ } } }
      END { printf "  %s %5.1f fps", substr(role, 2, length(role) - 2), k ? s / k : 0 }' "$log"
  done
  local drops
  drops=$( (grep -o '\[V2-QUEUE\]\[[a-z]*\] .* drop=[0-9]*' "$log" || true) | awk -F'drop=' '{ if ($2 > m) m = $2 } END { print m + 0 }')
  printf '  branch-queue drops %d' "$drops"
  printf '  cpu %5.1f s' "$(awk '{ print $1 + $2 }' "$work/$name/cpu")"
  local detections
  detections=$( (grep -o '\[AI\] frame #[0-9]*' "$log" || true) | tail -n 1 | tr -dc '0-9')
  if [[ -n "$detections" ]]; then
    printf '  detections >= %d (%.1f/s)' "$detections" "$(echo "$detections / $wall" | bc -l)"
    printf '  %s' "$(grep -o '\[AI-MATCH-PERF\] hit=[0-9]* miss=[0-9]* hit_rate=[0-9.]*%' "$log" | tail -n 1)"
  fi
  echo
}

# The events run publishes to a broker of its own when mosquitto is installed.
events_args=(--events-file "$work/events.jsonl")
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [[ -x "$mosquitto" ]]; then
  broker_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$broker_port" "$(id -un)" >"$work/mosquitto.conf"
  "$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  trap 'kill "$broker_pid" 2>/dev/null; rm -rf "$work"' EXIT
  events_args+=(--mqtt-url "mqtt://127.0.0.1:$broker_port")
fi

run ai_off
run ai_on --model "$model"
run events --model "$model" "${events_args[@]}"
echo "1920x1080 H.264 at 30 fps in real time, $frames frames, three branches (main 1280x720, sub 640x480, ai 1920x1080)"
echo "model: $model; NPU stand-in threads: ${TESMORA_NPU_THREADS:-default}"
report ai_off
report ai_on
report events
echo "events: $(grep -c . "$work/events.jsonl" || true) lines ($(grep -c '"type":"new"' "$work/events.jsonl" || true) new); ${events_args[*]}"
# The events run against detection alone: output frame rate of the ai stream and CPU time.
ai_fps() {
  awk '$0 ~ /\[V2-PERF\]/ && index($0, "[ai]") { for (i = 1; i <= NF; i++) if ($i ~ /^fps=/) { n++; if (n > 1) { s += substr($i, 5); k++ } } }
    END { print k ? s / k : 0 }' "$work/$1/out.log"
}
cpu() { awk '{ print $1 + $2 }' "$work/$1/cpu"; }
# The detector takes what CPU it finds, so a run that got more also ran more passes: the CPU time
# per detection compares the work itself.
detections() { (grep -o '\[AI\] frame #[0-9]*' "$work/$1/out.log" || true) | tail -n 1 | tr -dc '0-9'; }
printf 'events / detection alone: ai fps ratio %.3f, cpu ratio %.3f, cpu per detection ratio %.3f\n' \
  "$(echo "$(ai_fps events) / $(ai_fps ai_on)" | bc -l)" "$(echo "$(cpu events) / $(cpu ai_on)" | bc -l)" \
  "$(echo "($(cpu events) / $(detections events)) / ($(cpu ai_on) / $(detections ai_on))" | bc -l)"
