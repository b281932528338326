#!/usr/bin/env bash
# The main job with a URL that names no camera, or a camera that asks for
# credentials none were given for: it says so at once (well inside the
# viewer's 30 s wait for pictures), in one line with the address and the
# cause, and exits 1 with no PNG left behind; with the log off just the same.
set -euo pipefail
src=${CVN_SOURCE_DIR:?}
bin=${CVN_BINARY_DIR:?}
scratch=$(mktemp -d)
cd "$src"
source scripts/test-camera.sh
cleanup() {
  stop_test_camera
  rm -rf "$scratch"
}
trap cleanup EXIT
start_test_camera main-job-bad-url "$scratch" --auth digest --user viewer --password secret
camera=$url

failed=0
check() {  # URL, the line expected, CVN_LOG_LEVEL
  local url=$1 line=$2 level=$3 status=0 start end
  mkdir -p "$scratch/tmp"
  start=$(date +%s)
  env -u DISPLAY TMPDIR="$scratch/tmp" CVN_BUILD_DIR="$bin" CVN_LOG_LEVEL="$level" \
    timeout 60 "$src/scripts/main-job.sh" "$url" >"$scratch/job.out" 2>&1 || status=$?
  end=$(date +%s)
  echo "$url (log $level): status $status after $((end - start)) s"
  if [ "$status" -ne 1 ]; then echo "  exited $status, not 1"; failed=1; fi
  # xvfb-run's own start is in the time: 15 s is far below the 30 s wait.
  if [ $((end - start)) -gt 15 ]; then echo "  took $((end - start)) s"; failed=1; fi
  if [ "$(grep -cxF "sorbin-view: $line" "$scratch/job.out")" -ne 1 ]; then
    echo "  not one line \"sorbin-view: $line\":"; sed 's/^/    /' "$scratch/job.out"; failed=1
  fi
  if [ -n "$(ls -A "$scratch/tmp")" ]; then echo "  left behind: $(ls "$scratch/tmp")"; failed=1; fi
  rm -rf "$scratch/tmp"
}
for level in error off; do
  check 'foo://host/live' 'foo://host/live: not a camera URL: unknown scheme "foo"' "$level"
  check 'not a url' 'not a url: not a camera URL: no "://" after a scheme' "$level"
  check "$camera" "$camera: the camera asks for a user name and password" "$level"
done
exit "$failed"
