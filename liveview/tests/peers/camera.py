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
                 Each mount's pipeline then reports the way of the new
                 picture: "CAPTURED <media> <white|black> <wall-clock>" when
                 the first picture in the new colour leaves the source, and
                 "SENT <media> <white|black> <wall-clock> <RTP time stamp>"
                 when the payloader pushes the first packet of its frame,
                 and "WIRE <media> <sink> <wall-clock> sync=<0|1>" when that
                 packet reaches each of the server's sinks (before a sink
                 with sync=1 waits for the packet's clock time).
                 Mounts with audio go silent with the black pictures and
                 play their tone with the white ones.
--flip-every MS  with --flips: flip by itself every MS milliseconds too
--wrong-pt       H.264 packets carry payload type 97 while the SDP names 96
                 (a camera whose every packet a depacketiser must drop)
--wrong-pt-after MS
                 the same from MS milliseconds after each media starts
                 playing (a camera that changes its payload type mid-stream:
                 pictures, then packets that no picture comes of)
--bad-sprop      the SDP's H.264 sprop-parameter-sets name an SPS cut short
                 after its profile byte (no decoder reads a picture size from
                 it) and a PPS; the stream's own sets, before every key frame,
                 are good
--g726-24        the /h264 mount's audio is G.726 at 24 kbit/s (payload type
                 97) from libavcodec's encoder, in the packets GStreamer's
                 payloader makes of it: as long as a 1400-byte MTU allows,
                 342 ms
--audio-mtu N    the audio payloader's MTU (with --ptime: PCMU packets of
                 more than 1400 bytes, e.g. --ptime 350 --audio-mtu 3000)
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))

import rtsp_server  # noqa: E402
from gi.repository import GLib, Gst  # noqa: E402


def take_flag(argv, name):
    """Whether the option is given; it is taken out of argv."""
    if name not in argv:
        return False
    argv.remove(name)
    return True


def take_value(argv, name, default):
    """The option's value (default without it); both are taken out of argv."""
    if name not in argv:
        return default
    i = argv.index(name)
    value = argv[i + 1]
    del argv[i : i + 2]
    return value


def main():
    argv = sys.argv[1:]
    pattern = take_value(argv, "--pattern", "smpte")
    flips = take_flag(argv, "--flips")
    if flips:
        pattern = "black"
    flip_every = int(take_value(argv, "--flip-every", 0))
    wrong_pt = take_flag(argv, "--wrong-pt")
    wrong_pt_after = int(take_value(argv, "--wrong-pt-after", 0))
    wrong_pt = wrong_pt or wrong_pt_after > 0
    if take_flag(argv, "--bad-sprop"):
        configure_sprop = rtsp_server.Camera.on_media
        # SPS 67 42 (nothing after the profile), PPS 68 CE 3C 80.
        bad = "Z0I=,aM48gA=="

        def on_caps(pad, info):
            event = info.get_event()
            if event.type != Gst.EventType.CAPS:
                return Gst.PadProbeReturn.OK
            caps = event.parse_caps()
            structure = caps.get_structure(0)
            if not structure.has_field("sprop-parameter-sets") or structure.get_value("sprop-parameter-sets") == bad:
                return Gst.PadProbeReturn.OK
            changed = structure.copy()
            changed.set_value("sprop-parameter-sets", bad)
            out = Gst.Caps.new_empty()
            out.append_structure(changed)
            pad.push_event(Gst.Event.new_caps(out))
            return Gst.PadProbeReturn.DROP

        def on_media_bad_sprop(self, factory, media, mount):
            pay = media.get_element().get_by_name("pay0")
            if pay is not None and pay.get_factory().get_name() == "rtph264pay":
                pay.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, on_caps)
            return configure_sprop(self, factory, media, mount)

        rtsp_server.Camera.on_media = on_media_bad_sprop
    g726 = take_flag(argv, "--g726-24")
    audio_mtu = int(take_value(argv, "--audio-mtu", 0))
    if g726 or audio_mtu:
        original_line = rtsp_server.launch_line

        def launch_line(mount, args):
            line = original_line(mount, args)
            pay = "mulawenc ! rtppcmupay name=pay1 pt=0"
            if g726:
                line = line.replace(pay, "avenc_g726 bitrate=24000 ! rtpg726pay name=pay1 pt=97")
            if audio_mtu:
                line = line.replace("name=pay1 pt=0", f"name=pay1 pt=0 mtu={audio_mtu}")
                line = line.replace("name=pay1 pt=97", f"name=pay1 pt=97 mtu={audio_mtu}")
            return line

        rtsp_server.launch_line = launch_line
    if wrong_pt:
        # The SDP was written from the payloader's caps when the media was
        # prepared; once it plays (or later), the packets change to payload
        # type 97.
        configure_media = rtsp_server.Camera.on_media

        def on_media_wrong_pt(self, factory, media, mount):
            pay = media.get_element().get_by_name("pay0")
            switch = {"armed": False}

            def change():
                if pay is not None and pay.get_property("pt") == 96:
                    pay.set_property("pt", 97)
                return GLib.SOURCE_REMOVE

            def on_state(m, state):
                if state != 4 or switch["armed"]:  # GST_STATE_PLAYING
                    return
                switch["armed"] = True
                if wrong_pt_after:
                    GLib.timeout_add(wrong_pt_after, change)
                else:
                    change()

            media.connect("new-state", on_state)
            return configure_media(self, factory, media, mount)

        rtsp_server.Camera.on_media = on_media_wrong_pt
    original = rtsp_server.video_source
    sources = []
    tones = []

    def video_source(args, width=None, height=None, pattern_unused="ball", **_):
        line = original(args, width, height, pattern=pattern)
        if not flips:
            return line
        return line.replace("videotestsrc ", "videotestsrc name=camsrc ", 1) + " ! identity name=camprobe"

    rtsp_server.video_source = video_source

    if flips:
        configure = rtsp_server.Camera.on_media

        def on_media(self, factory, media, mount):
            tone = media.get_element().get_by_name("tonesrc")
            if tone is not None:
                tone.set_property("volume", 1.0 if state["white"] else 0.0)
                tones.append(tone)
            src = media.get_element().get_by_name("camsrc")
            if src is not None:
                sources.append(src)
                watch_way(len(sources) - 1, media.get_element())
            return configure(self, factory, media, mount)

        def first_buffer(info):
            if info.type & Gst.PadProbeType.BUFFER_LIST:
                lst = info.get_buffer_list()
                return lst.get(0) if lst.length() > 0 else None
            return info.get_buffer()

        def watch_way(media_id, bin_):
            # The first picture of a new colour, found by its first luma
            # byte (I420: black 16, white 235), and the first RTP packet
            # whose PTS is at least that picture's.
            way = {"white": False, "pts": None}
            probe = bin_.get_by_name("camprobe")
            pay = bin_.get_by_name("pay0")
            if probe is None or pay is None:
                return

            def on_picture(pad, info):
                buf = info.get_buffer()
                ok, m = buf.map(Gst.MapFlags.READ)
                if ok:
                    white = m.data[0] > 128
                    buf.unmap(m)
                    if white != way["white"]:
                        way["white"] = white
                        way["pts"] = buf.pts
                        colour = "white" if white else "black"
                        print(f"CAPTURED {media_id} {colour} {time.time():.6f}", flush=True)
                return Gst.PadProbeReturn.OK

            def on_packet(pad, info):
                if way["pts"] is None:
                    return Gst.PadProbeReturn.OK
                buf = first_buffer(info)
                if buf is not None and buf.pts != Gst.CLOCK_TIME_NONE and buf.pts >= way["pts"]:
                    way["pts"] = None
                    ok, m = buf.map(Gst.MapFlags.READ)
                    stamp = int.from_bytes(bytes(m.data[4:8]), "big") if ok else 0
                    if ok:
                        buf.unmap(m)
                    colour = "white" if way["white"] else "black"
                    print(f"SENT {media_id} {colour} {time.time():.6f} {stamp}", flush=True)
                    way["stamp"] = stamp
                    way["wired"] = set()
                    way["until"] = time.monotonic() + 0.2
                return Gst.PadProbeReturn.OK

            def on_wire(pad, info, sink):
                if way.get("stamp") is None or sink in way["wired"]:
                    return Gst.PadProbeReturn.OK
                if time.monotonic() > way["until"]:
                    # Sinks that never see the stamp (RTCP) stop costing
                    # a look at every packet.
                    way["stamp"] = None
                    return Gst.PadProbeReturn.OK
                buf = first_buffer(info)
                if buf is None:
                    return Gst.PadProbeReturn.OK
                ok, m = buf.map(Gst.MapFlags.READ)
                if ok:
                    stamp = int.from_bytes(bytes(m.data[4:8]), "big") if m.size >= 12 else None
                    buf.unmap(m)
                    if stamp == way["stamp"]:
                        way["wired"].add(sink)
                        sync = int(pad.get_parent_element().get_property("sync"))
                        print(f"WIRE {media_id} {sink} {time.time():.6f} sync={sync}", flush=True)
                return Gst.PadProbeReturn.OK

            def watch_sinks(*_):
                # The sinks join the media's pipeline as clients set up
                # their transports.
                pipeline = bin_.get_parent()
                if pipeline is None:
                    return GLib.SOURCE_CONTINUE
                it = pipeline.iterate_sinks()
                while True:
                    res, sink = it.next()
                    if res != Gst.IteratorResult.OK:
                        break
                    name = sink.get_name()
                    if name in way.setdefault("watched", set()):
                        continue
                    way["watched"].add(name)
                    pad = sink.get_static_pad("sink")
                    if pad is not None:
                        pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_wire, name)
                return GLib.SOURCE_CONTINUE

            GLib.timeout_add(200, watch_sinks)

            probe.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_picture)
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_packet)

        rtsp_server.Camera.on_media = on_media
        state = {"white": False}

        def flip():
            state["white"] = not state["white"]
            for s in sources:
                s.set_property("pattern", "white" if state["white"] else "black")
            for t in tones:
                t.set_property("volume", 1.0 if state["white"] else 0.0)
            print(f"FLIP {'white' if state['white'] else 'black'} {time.time():.6f}", flush=True)
            return GLib.SOURCE_REMOVE

        def read_commands():
            for line in sys.stdin:
                if line.strip() == "flip":
                    GLib.idle_add(flip)

        threading.Thread(target=read_commands, daemon=True).start()
        if flip_every > 0:
            GLib.timeout_add(flip_every, lambda: flip() or GLib.SOURCE_CONTINUE)

    sys.argv = [sys.argv[0]] + argv
    return rtsp_server.main()


if __name__ == "__main__":
    sys.exit(main())
