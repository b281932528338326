#!/usr/bin/env bash
# The main job: a live camera picture in the live view control.
#
#   scripts/main-job.sh [URL]
#
# Without a URL it starts a test camera on loopback (GStreamer's RTSP server,
# tests/peers/rtsp_server.py under Debian's /usr/bin/python3) and shows its
# H.264 stream; with a URL it shows that camera (rtsp://user:password@host/...
# works: sorbin-view splits the credentials off, percent-decoded, into the
# control's MediaUserName and MediaPassword, which are sent only when the
# camera asks).
# The control is created by its ProgID inside the test container.
#
# With $DISPLAY it opens a window until the window is closed. Without one it
# runs under a private Xvfb, writes a PNG of the control after 25 pictures
# to a file of this run's own ($TMPDIR/cvnkit-live-view-XXXXXX.png), prints
# the PNG's path and exits 0 when a picture was shown. Either way the test
# camera is stopped and its scratch folder removed when it ends.
#
# A camera that cannot be shown is named at once, with the address and the
# cause, as the control itself tells sorbin-view (so with CVN_LOG_LEVEL=off
# too): not a camera URL, a bad port, credentials refused or missing, no
# such stream, RTP over TCP refused, an unknown host, nothing at the port.
# Without a display that ends the job (status 1); in a window the title
# says it too and the control tries again after its back-off.
#
# Builds what it needs first when it is missing (after
# scripts/setup-and-test.sh everything is there). $CVN_BUILD_DIR names
# another build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CVN_BUILD_DIR:-build}
viewer=$build/bin/sorbin-view
url=${1:-}

if [ ! -x "$viewer" ] || [ ! -f "$build/lib/libSorbin.so" ]; then
  echo "main-job: building the live view control and its viewer" >&2
  [ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$build" --target Sorbin sorbin-view >/dev/null
fi
# The build registers the control in its own registry store.
case $build in /*) ;; *) build=$PWD/$build ;; esac
export CVN_REGISTRY=$build/registry
export CVN_LOG_LEVEL=${CVN_LOG_LEVEL:-error}

source scripts/test-camera.sh
camera_pid=
cleanup() {
  stop_test_camera
  if [ -n "${scratch:-}" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
scratch=$(mktemp -d)

if [ -z "$url" ]; then
  start_test_camera main-job "$scratch"
fi

if [ -n "${DISPLAY:-}" ]; then
  # The viewer's own SIGTERM handler stops the control.
  source scripts/child.sh
  status=0
  run_until_closed "$viewer" --size 640x480 "$url" || status=$?
  exit "$status"
fi

# A file of this run's own: a fixed name would be overwritten by every run
# and every user.
png=$(mktemp --suffix=.png "${TMPDIR:-/tmp}/cvnkit-live-view-XXXXXX")
status=0
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$viewer" --size 640x480 --png "$png" --pictures 25 "$url" ||
  status=$?
if [ "$status" -ne 0 ]; then rm -f "$png"; fi
exit "$status"
