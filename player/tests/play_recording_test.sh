#!/usr/bin/env bash
# play-recording.sh against a camera that asks for Digest credentials given
# in the URL: the recording goes to the folder KEEP_RECORDING names and
# stays there, the player shows it (a PNG), and nothing the script or the
# recorder prints holds the user name or the password, nor a password given
# in the URL's query.
set -euo pipefail
src=${CVN_SOURCE_DIR:?}
bin=${CVN_BINARY_DIR:?}
cd "$src"
source scripts/test-camera.sh
scratch=$(mktemp -d)
trap 'stop_test_camera; rm -rf "$scratch"' EXIT

user='rec user'
password='s3cr@t/pw'
encoded_user='rec%20user'
encoded_password='s3cr%40t%2Fpw'
start_test_camera play-recording-test "$scratch" --auth digest --user "$user" --password "$password"

plain=$url
url="rtsp://$encoded_user:$encoded_password@${plain#rtsp://}"
kept=$scratch/kept/recordings
status=0
env -u DISPLAY TMPDIR="$scratch" CVN_BUILD_DIR="$bin" KEEP_RECORDING="$kept" \
  "$src/scripts/play-recording.sh" 2 "$url" >"$scratch/play.out" 2>&1 || status=$?
cat "$scratch/play.out"
[ "$status" -eq 0 ] || { echo "play-recording exited $status"; exit 1; }
grep -qF "recording 2 s of $plain" "$scratch/play.out" ||
  { echo "the URL is not named without its credentials"; exit 1; }
for secret in "$encoded_password" "$password" "$encoded_user" "$user" "s3cr"; do
  if grep -qF "$secret" "$scratch/play.out"; then echo "the output holds \"$secret\""; exit 1; fi
done
[ -s "$kept/camera.dsc" ] && [ -s "$kept/camera.frames" ] || { echo "no recording in $kept"; exit 1; }
grep -q "recording kept in $kept/camera.dsc" "$scratch/play.out" || { echo "the kept recording is not named"; exit 1; }
png=$(grep '\.png$' "$scratch/play.out" | tail -1)
[ -s "$png" ] || { echo "no PNG written"; exit 1; }
# A second run into the same folder leaves the recording there alone.
status=0
env -u DISPLAY TMPDIR="$scratch" CVN_BUILD_DIR="$bin" KEEP_RECORDING="$kept" \
  "$src/scripts/play-recording.sh" 1 "$url" >"$scratch/again.out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "exists already" "$scratch/again.out" ||
  { cat "$scratch/again.out"; echo "a second recording into the folder was not refused ($status)"; exit 1; }
# A password in the query is masked where the script and the recorder name
# the camera (which refuses the request: it asks for Digest credentials).
status=0
env -u DISPLAY TMPDIR="$scratch" CVN_BUILD_DIR="$bin" \
  "$src/scripts/play-recording.sh" 1 "$plain?user=viewer&pwd=s3crQuery" >"$scratch/query.out" 2>&1 || status=$?
cat "$scratch/query.out"
[ "$status" -ne 0 ] || { echo "a refused recording did not fail"; exit 1; }
grep -qF "recording 1 s of $plain?user=viewer&pwd=***" "$scratch/query.out" ||
  { echo "the URL is not named with its query password masked"; exit 1; }
if grep -qF "s3cr" "$scratch/query.out"; then echo "the output holds the query's password"; exit 1; fi
echo "recorded into $kept and played, credentials never printed"
