#!/usr/bin/env bash
# The main job against a camera that asks for Digest credentials, given in
# the URL with characters that must be percent-encoded there: the picture
# is shown (main-job.sh exits 0 with a PNG), and the camera saw the
# credentials in Authorization headers only, never in a request URI. The
# PNG is a file of the run's own: one another run left under the old fixed
# name stays as it was.
set -euo pipefail
src=${CVN_SOURCE_DIR:?}
bin=${CVN_BINARY_DIR:?}
python=${CVN_PYTHON:-/usr/bin/python3}
scratch=$(mktemp -d)
camera_pid=
cleanup() {
  if [ -n "$camera_pid" ]; then kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

user='view er'
password='p@ss:w/rd%1'
encoded_user='view%20er'
encoded_password='p%40ss%3Aw%2Frd%251'

# Port 0: the camera names the port it bound in its READY line.
"$python" "$src/tests/peers/rtsp_server.py" --port 0 --mounts h264 --fps 25 --auth digest \
  --user "$user" --password "$password" --log "$scratch/camera.log" >"$scratch/camera.out" 2>"$scratch/camera.err" &
camera_pid=$!
for _ in $(seq 150); do
  grep -q READY "$scratch/camera.out" 2>/dev/null && break
  sleep 0.1
done
grep -q READY "$scratch/camera.out" || { echo "camera did not start"; cat "$scratch/camera.err"; exit 1; }
port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$scratch/camera.out" | head -n 1)

url="rtsp://$encoded_user:$encoded_password@127.0.0.1:$port/h264"
echo "another run's picture" >"$scratch/cvnkit-live-view.png"
status=0
env -u DISPLAY TMPDIR="$scratch" CVN_BUILD_DIR="$bin" "$src/scripts/main-job.sh" "$url" >"$scratch/job.out" 2>&1 || status=$?
cat "$scratch/job.out"
if [ "$status" -ne 0 ]; then
  echo "main-job exited $status"
  cat "$scratch/camera.log" 2>/dev/null || true
  exit 1
fi
png=$(grep '\.png$' "$scratch/job.out" | tail -1)
[ -s "$png" ] || { echo "no PNG written"; exit 1; }
case $png in
  "$scratch"/cvnkit-live-view-??????.png) ;;
  *) echo "the PNG is not a file of this run's own: $png"; exit 1 ;;
esac
[ "$(cat "$scratch/cvnkit-live-view.png")" = "another run's picture" ] || { echo "another run's PNG was overwritten"; exit 1; }
grep -q "auth=Digest" "$scratch/camera.log" || { echo "the camera saw no Digest credentials"; exit 1; }
if grep -q "p%40ss\|p@ss" "$scratch/camera.log"; then echo "the password reached a request URI"; exit 1; fi
echo "picture shown with Digest credentials from the URL"
