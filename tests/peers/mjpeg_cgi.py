#!/usr/bin/python3
# CGI for lighttpd: the JPEG files frames/frame*.jpg beside the
# script (in name order) as one multipart/x-mixed-replace response, written in pieces
# whose sizes cycle through odd values so that boundaries, part headers and
# pictures are split at every kind of offset across TCP reads.
#
# A file "switch" beside the script ("N OTHER"): the parts from the N-th
# on are delimited by the boundary OTHER instead of the one the header
# names (a camera that changes its boundary mid-stream: the bytes go on,
# no part of them can be found).
import glob
import os
import sys
import time

boundary = os.environ.get("CVN_BOUNDARY", "cvnpart")
script_dir = os.path.dirname(os.path.abspath(os.environ.get("SCRIPT_FILENAME", sys.argv[0])))
frames_dir = os.path.join(script_dir, "frames")
interval = float(os.environ.get("CVN_FRAME_INTERVAL", "0.02"))
pieces = [1, 7, 13, 509, 2, 1021, 3, 8191, 5]

switch_at, other = None, boundary
switch_file = os.path.join(script_dir, "switch")
if os.path.exists(switch_file):
    with open(switch_file) as f:
        at, other = f.read().split()
        switch_at = int(at)

out = sys.stdout.buffer
out.write(("Content-Type: multipart/x-mixed-replace;boundary=%s\r\n\r\n" % boundary).encode())
out.flush()
data = bytearray()
for number, name in enumerate(sorted(glob.glob(os.path.join(frames_dir, "frame*.jpg")))):
    with open(name, "rb") as f:
        jpeg = f.read()
    delimiter = other if switch_at is not None and number >= switch_at else boundary
    data += ("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % (delimiter, len(jpeg))).encode()
    data += jpeg + b"\r\n"
data += ("--%s--\r\n" % (other if switch_at is not None else boundary)).encode()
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
