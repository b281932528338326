#!/usr/bin/python3
"""A camera for the viewer benchmark that plays clips made beforehand, so
that no encoder runs beside the clients being measured.

    /usr/bin/python3 bench/clip_camera.py --rtsp MOUNT=FILE.h264 ... \\
        [--mjpeg DIR] [--fps 25]

RTSP (GStreamer's server on 127.0.0.1, a port the system picks): each
--rtsp mount plays an H.264 Annex B file in a loop at --fps pictures per
second; the file holds one access unit per picture, each starting with an
access unit delimiter (x264's aud=1). HTTP (a thread per client on another
port): GET of any path answers a multipart/x-mixed-replace stream of the
JPEG files DIR/*.jpg in name order, in a loop, at --fps. Prints
"READY <rtsp port> <http port>" once both listen (http port 0 without
--mjpeg).
"""

import argparse
import glob
import os
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "peers"))
from rtsp_server import EncodedSource  # noqa: E402

AUD = b"\0\0\0\1\x09"


def access_units(path):
    data = open(path, "rb").read()
    starts = []
    i = data.find(AUD)
    while i >= 0:
        starts.append(i)
        i = data.find(AUD, i + len(AUD))
    if not starts:
        raise SystemExit(f"{path}: no access unit delimiters (encode with -x264-params aud=1)")
    return [data[s:(starts[n + 1] if n + 1 < len(starts) else len(data))] for n, s in enumerate(starts)]


class NoEncoder:
    """The pipeline of a source that has no encoder to start or pause."""

    def set_state(self, _state):
        return Gst.StateChangeReturn.SUCCESS


class ClipMount(EncodedSource):
    """One looping clip; every media of the mount gets the same pictures
    (the test camera's shared-encoder source, fed from the clip instead of an
    encoder)."""

    def __init__(self, units, fps):  # pylint: disable=super-init-not-called
        self.units = units
        self.period = 1.0 / fps
        self.lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.pipeline = NoEncoder()
        self.targets = []
        self.caps = Gst.Caps.from_string("video/x-h264,stream-format=byte-stream,alignment=au")
        self.ready = threading.Event()
        self.ready.set()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        due = time.monotonic()
        n = 0
        while True:
            unit = self.units[n % len(self.units)]
            n += 1
            self.deliver(unit)
            due += self.period
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            else:
                due = time.monotonic()


def serve_mjpeg(directory, fps):
    pictures = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(directory, "*.jpg")))]
    if not pictures:
        raise SystemExit(f"{directory}: no JPEG files")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def client(conn):
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=benchpart\r\n\r\n")
            due = time.monotonic()
            n = 0
            while True:
                jpeg = pictures[n % len(pictures)]
                n += 1
                conn.sendall(b"--benchpart\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg)
                             + jpeg + b"\r\n")
                due += 1.0 / fps
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                else:
                    due = time.monotonic()
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=client, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def main():
    p = argparse.ArgumentParser(description="clip camera for the viewer benchmark")
    p.add_argument("--rtsp", action="append", default=[], help="MOUNT=FILE.h264")
    p.add_argument("--mjpeg", help="folder of JPEG pictures served over HTTP")
    p.add_argument("--fps", type=int, default=25)
    args = p.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    mounts = server.get_mount_points()
    clips = {}
    for spec in args.rtsp:
        name, path = spec.split("=", 1)
        clips[name] = ClipMount(access_units(path), args.fps)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            "( appsrc name=clipsrc is-live=true do-timestamp=true format=time ! h264parse ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1 )")
        factory.set_shared(True)
        factory.set_latency(0)
        factory.connect("media-configure",
                        lambda f, media, clip=clips[name]: clip.attach(media, media.get_element().get_by_name("clipsrc")))
        mounts.add_factory("/" + name, factory)
    http_port = serve_mjpeg(args.mjpeg, args.fps) if args.mjpeg else 0
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 1
    print(f"READY {server.get_bound_port()} {http_port}", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
