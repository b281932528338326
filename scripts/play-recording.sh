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
# With $DISPLAY the player's window stays open until it is closed; then the
# script ends, and with it the test camera and the scratch folder. Without
# one it runs under a private Xvfb, writes a PNG of the screen two seconds
# into the play, prints the PNG's path and exits 0 when the player was still
# showing the recording then.
#
# The recording (camera.dsc and its sibling files) goes to a temporary
# folder that is removed at the end. KEEP_RECORDING=1 keeps that folder and
# prints where it is; KEEP_RECORDING=DIR records into the folder DIR instead
# (made when missing; one that holds a camera.dsc already is refused).
# The camera's URL is printed without its user name and password, and
# with a password in its query masked.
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

keep=${KEEP_RECORDING:-}
source scripts/test-camera.sh
source scripts/child.sh
camera_pid=
cleanup() {
  stop_test_camera
  if [ -n "${scratch:-}" ] && [ "$keep" != 1 ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
scratch=$(mktemp -d)
if [ -n "$keep" ] && [ "$keep" != 1 ]; then
  mkdir -p "$keep"
  dsc=$(cd "$keep" && pwd)/camera.dsc
  if [ -e "$dsc" ]; then
    echo "play-recording: $dsc exists already: KEEP_RECORDING names a folder without one" >&2
    exit 2
  fi
else
  dsc=$scratch/camera.dsc
fi

# A URL for messages, by the rule of cvn::shown_url (include/urltext.h),
# which tessel-record follows in its own messages: the user info is left
# out, and the value of a query parameter whose name holds "pass" or "pwd"
# in any case becomes "***". A password may hold '/', '?', '#' or '@'
# unescaped, so unless the authority (up to the first '/', '?' or '#') is a
# bare host (no '@', no ':' but inside an IP literal's brackets), all between
# "://" and the last '@' goes.
shown_url() {
  local u=$1 literal='^\[[^]]*\]$'
  case $u in
    *://*@*)
      local scheme=${u%%://*} rest=${u#*://}
      local authority=${rest%%[/?#]*}
      if ! [[ -n $scheme && $authority != *@* && ($authority != *:* || $authority =~ $literal) ]]; then
        u="$scheme://${rest##*@}"
      fi ;;
  esac
  case $u in
    *\?*) printf '%s?%s' "${u%%\?*}" "$(printf '%s' "${u#*\?}" |
             sed -E 's/(^|&)([^=&]*([Pp][Aa][Ss][Ss]|[Pp][Ww][Dd])[^=&]*)=[^&]*/\1\2=***/g')" ;;
    *) printf '%s' "$u" ;;
  esac
}

if [ -z "$url" ]; then
  start_test_camera play-recording "$scratch"
fi

echo "play-recording: recording $seconds s of $(shown_url "$url")" >&2
"$build/bin/tessel-record" -i "$url" -o "$dsc" --duration "$seconds" --name camera >&2
if [ -n "$keep" ]; then echo "play-recording: recording kept in $dsc" >&2; fi
# The recording is made: the camera has done its part.
stop_test_camera

if [ -n "${DISPLAY:-}" ]; then
  # The exit trap (the scratch folder) runs once the window is closed.
  status=0
  run_until_closed "$build/bin/Halvin" --play "$dsc" || status=$?
  exit "$status"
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
