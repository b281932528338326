#!/usr/bin/env bash
# The main job, until the live view control exists: makes a short sample
# clip with ffmpeg, decodes it frame by frame with the video decoder library
# (Kalvor) through build/bin/kalvor-decode, and checks every picture against
# libavcodec's own decode of the same clip.
#
#   scripts/main-job.sh [h264|h265|mpeg4|h263|mjpeg|mpeg2]   (default h264)
#
# Builds the tool first when it is missing (after scripts/setup-and-test.sh
# it is already there).
set -euo pipefail
cd "$(dirname "$0")/.."
codec=${1:-h264}
build=build
tool=$build/bin/kalvor-decode

case "$codec" in
  h264)  encode=(-c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -f h264); ext=h264 ;;
  h265)  encode=(-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=0 -g 25 -f hevc); ext=hevc ;;
  mpeg4) encode=(-c:v mpeg4 -bf 0 -g 25 -f m4v); ext=m4v ;;
  h263)  encode=(-c:v h263 -s 352x288 -g 25 -f h263); ext=h263 ;;
  mjpeg) encode=(-c:v mjpeg -pix_fmt yuvj420p -f mjpeg); ext=mjpeg ;;
  mpeg2) encode=(-c:v mpeg2video -bf 0 -g 25 -f mpeg2video); ext=m2v ;;
  *) echo "usage: $0 [h264|h265|mpeg4|h263|mjpeg|mpeg2]" >&2; exit 2 ;;
esac

if [ ! -x "$tool" ]; then
  echo "main-job: building $tool"
  [ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$build" --target kalvor-decode >/dev/null
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clip="$scratch/sample.$ext"
echo "main-job: making a 2-second 640x360 $codec sample clip with ffmpeg"
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=2 \
  "${encode[@]}" "$clip"
echo "main-job: decoding it with the decoder library"
"$tool" --codec "$codec" "$clip"
