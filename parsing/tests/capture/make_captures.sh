#!/usr/bin/env bash
# Re-records the RTP packet captures the parser tests, fuzz targets and
# benchmark replay. Each capture is made from a small synthetic clip, sent by
# ffmpeg's RTP muxer or a GStreamer payloader to a recorder on loopback.
#
# For every capture NAME this writes
#   captures/<format>/NAME.rtp     packets: uint32 little-endian length + datagram
#   captures/meta/NAME.sdp         the sender's session description
#   captures/meta/NAME.framemd5    `ffmpeg -f framemd5` of the source clip
# Run from anywhere; needs ffmpeg, gst-launch-1.0 and Debian's python3.
# ONLY="name ..." replaces just those captures (every clip is still made).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
final=$here/../captures
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/captures
mkdir -p "$out/meta"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# Reference: per-frame MD5s of the decoded source, bit-exact decoders.
reference() {  # src name
  ffmpeg -hide_banner -loglevel error -flags +bitexact -idct simple -i "$1" \
    -fps_mode passthrough -f framemd5 "$out/meta/$2.framemd5"
}

# Starts the recorder on a free port; sets $port and $rec_pid.
record() {  # format name
  mkdir -p "$out/$1"
  rm -f "$work/port"
  $py "$here/udp_record.py" 0 "$out/$1/$2.rtp" 1.5 60 >"$work/port" 2>"$work/count" &
  rec_pid=$!
  for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
  [ -n "$port" ] || { echo "recorder did not start"; exit 1; }
}
finish() {  # name
  wait "$rec_pid"
  echo "$1: $(cat "$work/count") packets, $(stat -c %s "$out"/*/"$1".rtp) bytes"
}

# ffmpeg's RTP muxer: NAME FORMAT SRC PKT_SIZE [extra muxer options...]
ffmpeg_rtp() {
  local name=$1 fmt=$2 src=$3 pkt=$4; shift 4
  record "$fmt" "$name"
  ff -re -i "$src" -c copy "$@" -f rtp -pkt_size "$pkt" -sdp_file "$out/meta/$name.sdp" \
    "rtp://127.0.0.1:$port"
  finish "$name"
}

# A GStreamer payloader: NAME FORMAT "PIPELINE HEAD" CAPS-LINE
# The payloader's caps give the SDP's rtpmap and fmtp lines.
gst_rtp() {
  local name=$1 fmt=$2 pipe=$3
  record "$fmt" "$name"
  # shellcheck disable=SC2086
  gst-launch-1.0 -v $pipe ! udpsink host=127.0.0.1 port="$port" sync=true \
    >"$work/gst.log" 2>&1
  finish "$name"
  $py - "$work/gst.log" "$out/meta/$name.sdp" <<'PY'
import re, sys
caps = [l for l in open(sys.argv[1]) if "application/x-rtp" in l][-1]
def get(k):
    m = re.search(r"[ ,]" + k + r'=\(\w+\)("(?:[^"\\]|\\.)*"|[^,]*)', caps)
    return re.sub(r"\\(.)", r"\1", m[1].strip('"')) if m else ""
pt, rate, enc = get("payload"), get("clock-rate"), get("encoding-name")
fmtp = [f"{k}={get(k)}" for k in ("sprop-parameter-sets", "sprop-vps", "sprop-sps", "sprop-pps",
        "config", "profile-level-id") if get(k)]
with open(sys.argv[2], "w") as f:
    f.write(f"v=0\nm=video 0 RTP/AVP {pt}\na=rtpmap:{pt} {enc}/{rate}\n")
    if fmtp:
        f.write(f"a=fmtp:{pt} {'; '.join(fmtp)}\n")
PY
}

src="testsrc2=size=176x144:rate=25"

# H.264 with B-frames; parameter sets only in the session description (MP4
# keeps them out of band), small packets: fragmentation units.
ff -f lavfi -i "$src" -frames:v 36 -c:v libx264 -preset fast -crf 30 -bf 3 -g 12 \
  -pix_fmt yuv420p "$work/h264_bframes.mp4"
reference "$work/h264_bframes.mp4" h264_ffmpeg_bframes
ffmpeg_rtp h264_ffmpeg_bframes h264 "$work/h264_bframes.mp4" 400

# H.264 baseline, parameter sets in band before every IDR, large packets:
# single NAL unit packets.
ff -f lavfi -i "$src" -frames:v 36 -c:v libx264 -preset fast -crf 30 -profile:v baseline \
  -g 12 -pix_fmt yuv420p "$work/h264_baseline.h264"
reference "$work/h264_baseline.h264" h264_ffmpeg_baseline
ffmpeg_rtp h264_ffmpeg_baseline h264 "$work/h264_baseline.h264" 8000

# H.264 through GStreamer: parameter sets with every IDR in STAP-A packets.
gst_rtp h264_gst_stapa h264 "filesrc location=$work/h264_bframes.mp4 ! qtdemux ! h264parse !
  rtph264pay aggregate-mode=zero-latency config-interval=-1 mtu=600 pt=96"
cp "$out/meta/h264_ffmpeg_bframes.framemd5" "$out/meta/h264_gst_stapa.framemd5"

# H.264 with three slices a picture through GStreamer, one unit a packet: the
# payloader repeats the parameter sets in front of every IDR slice.
ff -f lavfi -i "$src" -frames:v 24 -c:v libx264 -preset fast -crf 30 -bf 0 -g 12 \
  -x264-params slices=3 -pix_fmt yuv420p "$work/h264_slices.mp4"
reference "$work/h264_slices.mp4" h264_gst_slices
gst_rtp h264_gst_slices h264 "filesrc location=$work/h264_slices.mp4 ! qtdemux ! h264parse !
  rtph264pay config-interval=-1 mtu=1400 pt=96"

# H.264 whose parameter sets come in band once, before the first IDR only (an
# encoder that never repeats them), in small packets: after a loss in the
# first key picture only the parser can give the decoder the sets again.
$py - "$work/h264_baseline.h264" "$work/h264_oneheader.h264" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
units, i = [], data.find(b"\0\0\1")
while i >= 0:
    j = data.find(b"\0\0\1", i + 3)
    end = len(data) if j < 0 else j - (1 if data[j - 1] == 0 else 0)
    units.append(data[i + 3:end])
    i = j
seen, out = set(), b""
for u in units:
    t = u[0] & 0x1F
    if t in (7, 8):
        if t in seen:
            continue
        seen.add(t)
    out += b"\0\0\0\1" + u
open(sys.argv[2], "wb").write(out)
PY
reference "$work/h264_oneheader.h264" h264_ffmpeg_oneheader
ffmpeg_rtp h264_ffmpeg_oneheader h264 "$work/h264_oneheader.h264" 600

# H.264 at 1080p for the benchmark: a camera-like bit rate.
ff -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v 6 -c:v libx264 -preset fast \
  -b:v 2000k -g 25 -pix_fmt yuv420p "$work/h264_1080p.mp4"
reference "$work/h264_1080p.mp4" h264_ffmpeg_1080p
ffmpeg_rtp h264_ffmpeg_1080p h264 "$work/h264_1080p.mp4" 1400

# H.265 with B-frames. GStreamer sends VPS, SPS and PPS in aggregation
# packets; ffmpeg fragments.
ff -f lavfi -i "$src" -frames:v 36 -c:v libx265 -preset fast -crf 30 -g 12 \
  -x265-params bframes=3:log-level=error -pix_fmt yuv420p "$work/h265.mkv"
reference "$work/h265.mkv" h265_gst_ap
gst_rtp h265_gst_ap h265 "filesrc location=$work/h265.mkv ! matroskademux ! h265parse !
  rtph265pay aggregate-mode=zero-latency config-interval=-1 mtu=700 pt=96"
cp "$out/meta/h265_gst_ap.framemd5" "$out/meta/h265_ffmpeg.framemd5"
ffmpeg_rtp h265_ffmpeg h265 "$work/h265.mkv" 500

# Motion JPEG with the standard Huffman tables (RTP JPEG carries none).
ff -f lavfi -i "$src" -frames:v 12 -c:v mjpeg -q:v 12 -huffman default -pix_fmt yuvj420p \
  "$work/mjpeg420.mjpeg"
reference "$work/mjpeg420.mjpeg" mjpeg_ffmpeg_420
ffmpeg_rtp mjpeg_ffmpeg_420 jpeg "$work/mjpeg420.mjpeg" 1000
# 4:2:2 JPEG from GStreamer's encoder (libjpeg's standard tables), sent on a
# dynamic payload type.
gst-launch-1.0 -q videotestsrc num-buffers=12 pattern=ball ! \
  video/x-raw,width=176,height=144,format=Y42B,framerate=25/1 ! jpegenc quality=60 ! \
  multifilesink location="$work/j422-%03d.jpg"
ff -framerate 25 -i "$work/j422-%03d.jpg" -c copy "$work/mjpeg422.mkv"
reference "$work/mjpeg422.mkv" mjpeg_gst_422
gst_rtp mjpeg_gst_422 jpeg "filesrc location=$work/mjpeg422.mkv ! matroskademux ! jpegparse !
  rtpjpegpay mtu=900 pt=96"

# MPEG-4 part 2 with B-frames.
ff -f lavfi -i "$src" -frames:v 24 -c:v mpeg4 -q:v 14 -bf 2 -g 12 "$work/mpeg4.mkv"
reference "$work/mpeg4.mkv" mpeg4_ffmpeg
ffmpeg_rtp mpeg4_ffmpeg mpeg4 "$work/mpeg4.mkv" 500
cp "$out/meta/mpeg4_ffmpeg.framemd5" "$out/meta/mpeg4_gst.framemd5"
gst_rtp mpeg4_gst mpeg4 "filesrc location=$work/mpeg4.mkv ! matroskademux ! mpeg4videoparse !
  rtpmp4vpay config-interval=1 mtu=600 pt=96"

# MPEG-2 video with B-frames.
ff -f lavfi -i "$src" -frames:v 24 -c:v mpeg2video -q:v 14 -bf 2 -g 12 "$work/mpeg2.mkv"
reference "$work/mpeg2.mkv" mpeg2_ffmpeg
ffmpeg_rtp mpeg2_ffmpeg mpeg2 "$work/mpeg2.mkv" 500
cp "$out/meta/mpeg2_ffmpeg.framemd5" "$out/meta/mpeg2_gst.framemd5"
gst_rtp mpeg2_gst mpeg2 "filesrc location=$work/mpeg2.mkv ! matroskademux ! mpegvideoparse ! rtpmpvpay mtu=600"

# H.263 (RFC 2190, as Bosch devices send it).
ff -f lavfi -i "$src" -frames:v 24 -c:v h263 -q:v 14 -g 12 -ps 300 "$work/h263.3gp"
reference "$work/h263.3gp" h263_ffmpeg_rfc2190
ffmpeg_rtp h263_ffmpeg_rfc2190 h263 "$work/h263.3gp" 400 -rtpflags rfc2190
cp "$out/meta/h263_ffmpeg_rfc2190.framemd5" "$out/meta/h263_gst_rfc2190.framemd5"
# H.263 as RFC 4629 on a dynamic payload type (what RTSP cameras announce as
# H263-1998/2000).
ffmpeg_rtp h263_ffmpeg_rfc4629 h263 "$work/h263.3gp" 400
cp "$out/meta/h263_ffmpeg_rfc2190.framemd5" "$out/meta/h263_ffmpeg_rfc4629.framemd5"
gst_rtp h263_gst_rfc2190 h263 "filesrc location=$work/h263.3gp ! qtdemux ! h263parse !
  capssetter caps=video/x-h263,h263version=(string)h263 ! rtph263pay mtu=400"

for rtp in "$out"/*/*.rtp; do
  name=$(basename "$rtp" .rtp)
  [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $name "* ]] || continue
  folder=$(basename "$(dirname "$rtp")")
  mkdir -p "$final/$folder" "$final/meta"
  cp "$rtp" "$final/$folder/"
  cp "$out/meta/$name".* "$final/meta/"
done
du -sh "$final"
