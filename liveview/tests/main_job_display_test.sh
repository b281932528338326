#!/usr/bin/env bash
# The main job with a display: the viewer's window shows the test camera
# until the window is closed (its X client cut off, as a window manager
# does when the user closes it); then the job ends and leaves nothing
# behind: the test camera stopped, its scratch folder gone.
set -euo pipefail
src=${CVN_SOURCE_DIR:?}
bin=${CVN_BINARY_DIR:?}
scratch=$(mktemp -d)
source "$src/tests/support/own-display.sh"
job_pid=
cleanup() {
  if [ -n "$job_pid" ]; then kill "$job_pid" 2>/dev/null || true; wait "$job_pid" 2>/dev/null || true; fi
  stop_own_display
  rm -rf "$scratch"
}
trap cleanup EXIT
start_own_display "$scratch"

mkdir "$scratch/tmp"
DISPLAY=$display TMPDIR=$scratch/tmp CVN_BUILD_DIR=$bin "$src/scripts/main-job.sh" \
  >"$scratch/job.out" 2>"$scratch/job.err" &
job_pid=$!
for _ in $(seq 300); do
  grep -q "^sorbin-view: showing " "$scratch/job.err" && break
  kill -0 "$job_pid" 2>/dev/null || break
  sleep 0.1
done
url=$(sed -n 's/^sorbin-view: showing \([^;]*\);.*/\1/p' "$scratch/job.err" | head -n 1)
[ -n "$url" ] || { echo "no window"; cat "$scratch/job.err"; exit 1; }
port=$(sed -n 's|^rtsp://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$url")
[ -n "$port" ] || { echo "not the test camera: $url"; exit 1; }
listening "$port" || { echo "the test camera does not listen on $port"; exit 1; }
[ -n "$(ls -A "$scratch/tmp")" ] || { echo "the job made no scratch folder"; exit 1; }

# The window is named after the URL; closing it cuts its client off.
window=$(DISPLAY=$display xwininfo -name "$url" | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
[ -n "$window" ] || { echo "no window named $url"; exit 1; }
close_window_and_wait "$window" || { echo "the job goes on after its window was closed"; exit 1; }
nothing_left "$port" "$scratch" || { cat "$scratch/job.err"; exit 1; }
echo "window closed (job status $job_status): camera stopped, scratch folder removed"
