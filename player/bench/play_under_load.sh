#!/usr/bin/env bash
# Pictures shown per second and CPU of Halvin playing a 1080p25 H.264
# recording at 1x for 20 s under Xvfb with four busy loops running beside
# it, and of ffplay playing the same clip in a window of the same size under
# the same load, one after the other in one run. Run by hand:
#
#   player/bench/play_under_load.sh [SECONDS]
#
# BUSY_LOOPS=N runs N busy loops instead of four (0: none, for the headroom
# the machine's own load leaves).
#
# The clip: ffmpeg's testsrc2 with noise, x264 main profile, no B-frames,
# 6 Mbit/s, key frame every 2 s; served over RTSP on loopback by GStreamer's
# RTSP server (serve_clip.py) and recorded with tessel-record.
#
# Halvin's pictures are counted by its paint counter
# (CVN_HALVIN_PAINT_COUNT); ffplay's are the frames it did not drop (its
# status line's fd= count, against 25 per second). CPU is user + system
# time of the process (all its threads) over the same seconds.
#
# $CVN_BUILD_DIR names another build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${CVN_BUILD_DIR:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
seconds=${1:-20}
for f in bin/Halvin bin/tessel-record lib/libVexal.so; do
  [ -e "$build/$f" ] || { echo "play_under_load: $build/$f is missing (build Halvin Vexal tessel-record)" >&2; exit 2; }
done
export CVN_REGISTRY=$build/registry

scratch=$(mktemp -d)
server_pid= xvfb_pid= busy_pids=()
cleanup() {
  for p in "${busy_pids[@]}" $server_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

clip_seconds=$((seconds + 6))
echo "play_under_load: encoding $clip_seconds s of 1080p25" >&2
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=16:allf=t" \
  -t "$clip_seconds" -c:v libx264 -preset veryfast -profile:v main -bf 0 -g 50 \
  -b:v 6M -maxrate 6M -bufsize 6M -pix_fmt yuv420p "$scratch/clip.mkv"

/usr/bin/python3 player/bench/serve_clip.py "$scratch/clip.mkv" >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q READY "$scratch/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$scratch/server.out")
[ -n "$port" ] || { echo "play_under_load: the RTSP server did not start" >&2; cat "$scratch/server.err" >&2; exit 1; }
"$build/bin/tessel-record" -i "rtsp://127.0.0.1:$port/clip" -o "$scratch/camera.dsc" \
  --duration $((seconds + 3)) --name camera >"$scratch/record.log" 2>&1 \
  || { cat "$scratch/record.log" >&2; exit 1; }
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=

exec 9<> "$scratch/displayfd"
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/displayfd" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$scratch/displayfd")

busy=${BUSY_LOOPS:-4}
for ((i = 0; i < busy; ++i)); do (while :; do :; done) & busy_pids+=($!); done

ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

CVN_HALVIN_PAINT_COUNT=$scratch/paints QT_QPA_PLATFORM=xcb CVN_LOG_LEVEL=error \
  "$build/bin/Halvin" --play "$scratch/camera.dsc" >/dev/null 2>&1 &
halvin=$!
# Counted from its 25th picture on (the window has its size by then), or
# after 15 s.
paints() { local n; n=$(cat "$scratch/paints" 2>/dev/null); echo $((10#${n:-0})); }
for _ in $(seq 150); do [ "$(paints)" -ge 25 ] && break; sleep 0.1; done
# The main window (the one of class "Halvin"; Qt's helper windows are 1x1).
geometry=$(xwininfo -root -tree | sed -n 's/.*"Halvin": ("Halvin" "Halvin")  \([0-9]*x[0-9]*\)+.*/\1/p' | head -n1)
p0=$(paints); c0=$(cpu_of $halvin); t0=$(date +%s.%N)
sleep "$seconds"
p1=$(paints); c1=$(cpu_of $halvin); t1=$(date +%s.%N)
kill -0 $halvin 2>/dev/null || { echo "play_under_load: Halvin ended early" >&2; exit 1; }
kill $halvin; wait $halvin 2>/dev/null || true

# ffplay in a window of Halvin's size.
w=${geometry%x*} h=${geometry#*x}
size_args=()
[ -n "$geometry" ] && size_args=(-x "$w" -y "$h")
SDL_AUDIODRIVER=dummy ffplay -an -stats -loglevel info "${size_args[@]}" "$scratch/clip.mkv" \
  2>"$scratch/ffplay.err" >/dev/null &
ffplay=$!
sleep 2
d0=$(tr '\r' '\n' <"$scratch/ffplay.err" | sed -n 's/.*fd= *\([0-9]*\).*/\1/p' | tail -n1); f0=$(cpu_of $ffplay)
u0=$(date +%s.%N)
sleep "$seconds"
d1=$(tr '\r' '\n' <"$scratch/ffplay.err" | sed -n 's/.*fd= *\([0-9]*\).*/\1/p' | tail -n1); f1=$(cpu_of $ffplay)
u1=$(date +%s.%N)
kill -0 $ffplay 2>/dev/null || { echo "play_under_load: ffplay ended early:" >&2; tail -c 2000 "$scratch/ffplay.err" >&2; exit 1; }
kill $ffplay; wait $ffplay 2>/dev/null || true

awk -v p0="$p0" -v p1="$p1" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
    -v d0="${d0:-0}" -v d1="${d1:-0}" -v f0="$f0" -v f1="$f1" -v u0="$u0" -v u1="$u1" -v hz="$ticks" \
    -v size="${geometry:-?}" -v busy="$busy" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  hw = t1 - t0; fw = u1 - u0
  hp = (p1 - p0) / hw; hc = (c1 - c0) / hz / hw
  fp = 25 - (d1 - d0) / fw; fc = (f1 - f0) / hz / fw
  printf "1080p25 H.264 6 Mbit/s at 1x, window %s, %d busy loops beside, load average %s\n", size, busy, load
  printf "Halvin: %.2f pictures/s (goal >= 24.5), %.3f CPU s/s\n", hp, hc
  printf "ffplay: %.2f pictures/s, %.3f CPU s/s\n", fp, fc
  printf "CPU ratio Halvin / ffplay: %.2f (goal <= 0.8)\n", (fc > 0 ? hc / fc : 0)
}'
