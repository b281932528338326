#!/usr/bin/python3
"""Test camera of the live view tests and benchmarks: the shared GStreamer
RTSP test camera (tests/peers/rtsp_server.py, same options, mounts and
signals) with every mount showing one videotestsrc pattern, so that tests
can check known colours at fixed points of any mount's picture.

    /usr/bin/python3 liveview/tests/peers/camera.py [--pattern NAME] [--flips] --port PORT [rtsp_server options]

--pattern NAME   videotestsrc pattern of every mount (default smpte: the
                 100 % colour bars white, yellow, cyan, green, magenta, red,
                 blue across the top two thirds)
--flips          for latency measurements: the pictures start black, and
                 each line "flip" on stdin turns them white (then black
                 again, and so on); the camera answers "FLIP <white|black>
                 <wall-clock seconds>" as the source's pattern changes.
--wrong-pt       H.264 packets carry payload type 97 while the SDP names 96
                 (a camera whose every packet a depacketiser must drop)
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))

import rtsp_server  # noqa: E402
from gi.repository import GLib  # noqa: E402


def main():
    argv = sys.argv[1:]
    pattern = "smpte"
    flips = False
    if "--pattern" in argv:
        i = argv.index("--pattern")
        pattern = argv[i + 1]
        del argv[i : i + 2]
    if "--flips" in argv:
        argv.remove("--flips")
        flips = True
        pattern = "black"
    wrong_pt = "--wrong-pt" in argv
    if wrong_pt:
        argv.remove("--wrong-pt")
    if wrong_pt:
        # The SDP was written from the payloader's caps when the media was
        # prepared; once it plays, the packets change to payload type 97.
        configure_media = rtsp_server.Camera.on_media

        def on_media_wrong_pt(self, factory, media, mount):
            pay = media.get_element().get_by_name("pay0")

            def on_state(m, state):
                if pay is not None and state == 4 and pay.get_property("pt") == 96:  # GST_STATE_PLAYING
                    pay.set_property("pt", 97)

            media.connect("new-state", on_state)
            return configure_media(self, factory, media, mount)

        rtsp_server.Camera.on_media = on_media_wrong_pt
    original = rtsp_server.video_source
    sources = []

    def video_source(args, width=None, height=None, pattern_unused="ball", **_):
        line = original(args, width, height, pattern=pattern)
        return line.replace("videotestsrc ", "videotestsrc name=camsrc ", 1) if flips else line

    rtsp_server.video_source = video_source

    if flips:
        configure = rtsp_server.Camera.on_media

        def on_media(self, factory, media, mount):
            src = media.get_element().get_by_name("camsrc")
            if src is not None:
                sources.append(src)
            return configure(self, factory, media, mount)

        rtsp_server.Camera.on_media = on_media
        state = {"white": False}

        def flip():
            state["white"] = not state["white"]
            for s in sources:
                s.set_property("pattern", "white" if state["white"] else "black")
            print(f"FLIP {'white' if state['white'] else 'black'} {time.time():.6f}", flush=True)
            return GLib.SOURCE_REMOVE

        def read_commands():
            for line in sys.stdin:
                if line.strip() == "flip":
                    GLib.idle_add(flip)

        threading.Thread(target=read_commands, daemon=True).start()

    sys.argv = [sys.argv[0]] + argv
    return rtsp_server.main()


if __name__ == "__main__":
    sys.exit(main())
