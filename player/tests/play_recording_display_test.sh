#!/usr/bin/env bash
# play-recording.sh with a display: the player's window shows the recording
# until the window is closed (its X client cut off, as a window manager does
# when the user closes it); then the script ends and leaves nothing behind:
# no player, no test camera, no scratch folder.
set -euo pipefail
src=${CVN_SOURCE_DIR:?}
bin=${CVN_BINARY_DIR:?}
source "$src/tests/support/own-display.sh"
scratch=$(mktemp -d)
job_pid=
cleanup() {
  if [ -n "$job_pid" ]; then kill "$job_pid" 2>/dev/null || true; wait "$job_pid" 2>/dev/null || true; fi
  stop_own_display
  rm -rf "$scratch"
}
trap cleanup EXIT
start_own_display "$scratch"

mkdir "$scratch/tmp"
# Qt makes its runtime folder in TMPDIR when the session names none: one
# apart, so that what is left in TMPDIR is the script's.
mkdir -m 700 "$scratch/xdg"
DISPLAY=$display TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/xdg CVN_BUILD_DIR=$bin \
  "$src/scripts/play-recording.sh" 2 \
  >"$scratch/job.out" 2>"$scratch/job.err" &
job_pid=$!
port=
window=
for _ in $(seq 600); do
  [ -n "$port" ] || port=$(sed -n 's|^play-recording: test camera at rtsp://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' \
    "$scratch/job.err" | head -n 1)
  window=$(DISPLAY=$display xwininfo -name Halvin 2>/dev/null |
    sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
  [ -n "$window" ] && break
  kill -0 "$job_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || { echo "no player window"; cat "$scratch/job.err"; exit 1; }
[ -n "$port" ] || { echo "no test camera named"; cat "$scratch/job.err"; exit 1; }
player=$(pgrep -P "$job_pid" -x Halvin || true)
[ -n "$player" ] || { echo "the player is no child of the script"; ps -o pid,ppid,comm --ppid "$job_pid"; exit 1; }

close_window_and_wait "$window" || { echo "the script goes on after the player's window was closed"; exit 1; }
failed=0
nothing_left "$port" "$scratch" || failed=1
if kill -0 "$player" 2>/dev/null; then
  echo "the player still runs ($player)"
  failed=1
  kill "$player"
fi
[ "$failed" -eq 0 ] || { cat "$scratch/job.err"; exit 1; }
echo "window closed (script status $job_status): player and camera ended, scratch folder removed"
