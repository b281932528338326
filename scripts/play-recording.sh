#!/usr/bin/env bash
# Records a live camera and plays the recording in the recording player.
#
#   scripts/play-recording.sh [SECONDS] [URL]
#
# Without a URL it starts a test camera on loopback (GStreamer's RTSP server,
# tests/peers/rtsp_server.py under Debian's /usr/bin/python3) and records its
# H.264 stream for SECONDS (default 5) with tessel-record; then Halvin opens
# the recording and plays it from the first frame.
#
# With $DISPLAY the player's window stays open until it is closed. Without
# one it runs under a private Xvfb, writes a PNG of the screen two seconds
# into the play, prints the PNG's path and exits 0 when the player was still
# showing the recording then.
#
# Builds what it needs first when it is missing. $CVN_BUILD_DIR names another
# build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CVN_BUILD_DIR:-build}
seconds=${1:-5}
url=${2:-}

if [ ! -x "$build/bin/Halvin" ] || [ ! -x "$build/bin/tessel-record" ] || [ ! -f "$build/lib/libVexal.so" ]; then
  echo "play-recording: building the player, the recorder and the decoder component" >&2
  [ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$build" --target Halvin tessel-record Vexal >/dev/null
fi
case $build in /*) ;; *) build=$PWD/$build ;; esac
# The build registers the decoder component in its own registry store.
export CVN_REGISTRY=$build/registry

camera_pid=
cleanup() {
  if [ -n "$camera_pid" ]; then kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true; fi
  if [ -n "${scratch:-}" ] && [ -z "${KEEP_RECORDING:-}" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
scratch=$(mktemp -d)

if [ -z "$url" ]; then
  source scripts/test-camera.sh
  start_test_camera play-recording "$scratch"
fi

dsc=$scratch/camera.dsc
echo "play-recording: recording $seconds s of $url" >&2
"$build/bin/tessel-record" -i "$url" -o "$dsc" --duration "$seconds" --name camera >&2
[ -n "${KEEP_RECORDING:-}" ] && echo "play-recording: recording kept in $dsc" >&2

if [ -n "${DISPLAY:-}" ]; then
  exec "$build/bin/Halvin" --play "$dsc"
fi

png=${TMPDIR:-/tmp}/cvnkit-player.png
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
  "$1" --play "$2" & player=$!
  sleep 2
  status=0
  kill -0 $player 2>/dev/null || status=1
  ffmpeg -nostdin -v error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$3" || status=1
  kill $player 2>/dev/null; wait $player 2>/dev/null
  exit $status' play "$build/bin/Halvin" "$dsc" "$png"
echo "$png"
