#!/usr/bin/python3
"""Test camera of the live view tests and benchmarks: the shared GStreamer
RTSP test camera (tests/peers/rtsp_server.py, same options, mounts and
signals) with every mount showing one videotestsrc pattern, so that tests
can check known colours at fixed points of any mount's picture.

    /usr/bin/python3 liveview/tests/peers/camera.py --pattern smpte --port PORT [rtsp_server options]

--pattern NAME   videotestsrc pattern of every mount (default smpte: the
                 100 % colour bars white, yellow, cyan, green, magenta, red,
                 blue across the top two thirds)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))

import rtsp_server  # noqa: E402


def main():
    argv = sys.argv[1:]
    pattern = "smpte"
    if "--pattern" in argv:
        i = argv.index("--pattern")
        pattern = argv[i + 1]
        del argv[i : i + 2]
    original = rtsp_server.video_source

    def video_source(args, width=None, height=None, pattern_unused="ball", **_):
        return original(args, width, height, pattern=pattern)

    rtsp_server.video_source = video_source
    sys.argv = [sys.argv[0]] + argv
    return rtsp_server.main()


if __name__ == "__main__":
    sys.exit(main())
