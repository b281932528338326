#!/usr/bin/python3
# CGI for lighttpd: the JPEG files frames/frame*.jpg beside the
# script (in name order) as one multipart/x-mixed-replace response, written in pieces
# whose sizes cycle through odd values so that boundaries, part headers and
# pictures are split at every kind of offset across TCP reads.
import glob
import os
import sys
import time

boundary = os.environ.get("CVN_BOUNDARY", "cvnpart")
frames_dir = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("SCRIPT_FILENAME", sys.argv[0]))), "frames")
interval = float(os.environ.get("CVN_FRAME_INTERVAL", "0.02"))
pieces = [1, 7, 13, 509, 2, 1021, 3, 8191, 5]

out = sys.stdout.buffer
out.write(("Content-Type: multipart/x-mixed-replace;boundary=%s\r\n\r\n" % boundary).encode())
out.flush()
data = bytearray()
for name in sorted(glob.glob(os.path.join(frames_dir, "frame*.jpg"))):
    with open(name, "rb") as f:
        jpeg = f.read()
    data += ("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % (boundary, len(jpeg))).encode()
    data += jpeg + b"\r\n"
data += ("--%s--\r\n" % boundary).encode()
i = 0
k = 0
while i < len(data):
    n = pieces[k % len(pieces)]
    k += 1
    out.write(data[i:i + n])
    out.flush()
    i += n
    if k % len(pieces) == 0:
        time.sleep(interval)
