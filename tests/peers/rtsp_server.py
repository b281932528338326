#!/usr/bin/python3
"""Test camera: GStreamer's RTSP server on 127.0.0.1, for the streamer,
parser and live view tests and benchmarks.

Run it with Debian's interpreter, which has GStreamer's bindings (gi):

    /usr/bin/python3 tests/peers/rtsp_server.py --port PORT [options]

(from C++ tests: cvn::testing::python()). It listens on 127.0.0.1:PORT only,
or on the IPv6 loopback [::1]:PORT with --address ::1.
With --port 0 the system picks a free port, written to --port-file (whole,
renamed into place) once it listens. It prints "READY <port>" on stdout
then.

Mounts (all of them unless --mounts names a comma-separated subset):
    /h264    H.264 video (payload type 96) and PCMU audio, 8 kHz mono (0)
    /h264pcma H.264 video (96) and PCMA audio, 8 kHz mono (8)
    /h264v   H.264 video only
    /h264slices H.264 video only, every picture in four slices
    /h265    H.265 video (96)
    /h264b   H.264 video only, main profile with B-frames (pictures reordered)
    /h265b   H.265 video (96) with B-frames (pictures reordered)
    /h265sdp H.265 video (96) whose VPS, SPS and PPS come only in the SDP
             (sprop-vps/-sps/-pps), never in the RTP payloads, and whose
             fmtp also carries x265's option string SEI as sprop-sei: an
             a=fmtp line of several kilobytes, as some cameras send
    /jpeg    RTP JPEG (26) from jpegenc
    /mjpeg   RTP JPEG (26) from libavcodec's MJPEG encoder with the
             standard Huffman tables (RTP JPEG rebuilds only those exactly)
    /mpeg4   MPEG-4 part 2, MP4V-ES (96), configuration in the SDP
    /h263    H.263 (RFC 2190, payload type 34), always 352x288
Pictures are videotestsrc patterns (moving ball for H.264/H.265), key frame
every second. The audio is a sine tone (440 Hz unless --tone says).

Options:
    --mount-prefix DIR   serve every mount under DIR ("/MediaInput": /MediaInput/h264)
    --size WxH           picture size (default 320x240)
    --hd                 1920x1080 (benchmarks)
    --fps N              frames per second (default 15)
    --gop N              pictures from one key picture to the next on /mpeg4
                         (default: --fps, one a second)
    --bitrate KBIT       H.264/H.265 bit rate (default 600, 4000 with --hd)
    --tone HZ            frequency of the audio mounts' sine tone (default 440)
    --ptime MS           milliseconds of audio per packet (default: audiotestsrc's
                         buffers of 1024 samples, 128 ms)
    --pattern NAME       videotestsrc pattern of every mount ("snow" keeps the
                         encoder at its bit rate)
    --auth basic|digest  require this scheme (with --user and --password)
    --user U --password P
    --session-timeout S  timeout announced in the Session header (default 60)
    --log FILE           one line per request received (flushed at once):
                           REQ <METHOD> <uri> cseq=<n> session=<id|-> auth=<Basic|Digest|->
                                 transport=<Transport header|->
                         and "CONNECT <ip>" / "CLOSED" for client connections,
                         "MEDIA-ERROR /<mount> <element>: <text>" when a media's
                         pipeline fails
    --dump DIR           every RTP packet the payloaders make, appended to
                         DIR/<mount>.pay<N>.rtp as a 4-byte big-endian length
                         and the packet (what any client receives of them);
                         the payloader's caps (the SDP's source, with any
                         sprop-*) in DIR/<mount>.pay<N>.caps
    --no-shared          one pipeline per client (default: one shared)
    --protocols LIST     lower transports served, of udp, udp-mcast and tcp
                         ("udp": a SETUP for interleaved TCP is answered 461)
    --refuse-tcp-with CODE  answer a SETUP for interleaved TCP with CODE (400, as
                         cameras without 461 do) and serve UDP
    --join-late          the video of each media starts at its encoder's second
                         key picture, as a stream joined mid-way does (for
                         H.265 a CRA picture: x265 writes open groups of
                         pictures after the first IDR one)
    --video-stops-after S  the video payloader of each media sends nothing
                         from S seconds after its first packet on (audio goes on)

Signals:
    SIGUSR1   close every client connection and session (the stream dies;
              new clients are served again: a restart)
    SIGUSR2   freeze / thaw the media: while frozen no packet leaves the
              payloaders, connections stay up
    SIGTERM, SIGINT   exit

The HTTP tunnel (GET and POST sharing an x-sessioncookie) is served on the
same port, with a POST per request or one persistent POST. Killing the
process (SIGKILL) and starting it again on the same port is the other way to
break and restart a stream.
"""

import argparse
import base64
import os
import signal
import struct
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

from stubkit import report_port  # noqa: E402

MOUNTS = ["h264", "h264pcma", "h264v", "h264slices", "h265", "h265sdp", "jpeg", "mjpeg", "mpeg4", "h263",
          "h264b", "h265b"]


def lower_transports(names):
    flags = {"udp": GstRtsp.RTSPLowerTrans.UDP, "udp-mcast": GstRtsp.RTSPLowerTrans.UDP_MCAST,
             "tcp": GstRtsp.RTSPLowerTrans.TCP}
    result = 0
    for name in names.split(","):
        result |= flags[name]
    return GstRtsp.RTSPLowerTrans(result)


def video_source(args, width=None, height=None, pattern="ball"):
    w = width or args.width
    h = height or args.height
    pattern = args.pattern or pattern
    return (
        f"videotestsrc is-live=true pattern={pattern} ! "
        f"video/x-raw,width={w},height={h},framerate={args.fps}/1 ! videoconvert ! "
        "video/x-raw,format=I420"
    )


def launch_line(mount, args):
    fps = args.fps
    kbit = args.bitrate
    if mount in ("h264", "h264pcma", "h264v", "h264slices"):
        # h264slices: every picture in four slices, each in packets of its own.
        slices = ' option-string="slices=4:sliced-threads=0"' if mount == "h264slices" else ""
        video = (
            f"( {video_source(args)} ! x264enc tune=zerolatency speed-preset=ultrafast{slices} "
            f"bitrate={kbit} key-int-max={fps} bframes=0 ! video/x-h264,profile=baseline ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1 "
        )
        per_buffer = f" samplesperbuffer={8 * args.ptime}" if args.ptime else ""
        tone = (
            f"audiotestsrc name=tonesrc is-live=true wave=sine freq={args.tone}{per_buffer} ! "
            "audio/x-raw,rate=8000,channels=1"
        )
        if mount == "h264":
            video += f"{tone} ! mulawenc ! rtppcmupay name=pay1 pt=0 "
        if mount == "h264pcma":
            video += f"{tone} ! alawenc ! rtppcmapay name=pay1 pt=8 "
        return video + ")"
    # Without tune=zerolatency, which rules B-frames out; the encoders'
    # look-ahead delays the stream's start a little.
    if mount == "h264b":
        return (
            f"( {video_source(args)} ! x264enc speed-preset=ultrafast bframes=2 b-adapt=false rc-lookahead=4 "
            f"bitrate={kbit} key-int-max={fps} ! video/x-h264,profile=main ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1 )"
        )
    if mount == "h265b":
        return (
            f"( {video_source(args)} ! x265enc speed-preset=ultrafast option-string=\"bframes=3:rc-lookahead=4\" "
            f"bitrate={kbit} key-int-max={fps} ! rtph265pay name=pay0 pt=96 config-interval=-1 )"
        )
    if mount == "h265":
        # Joined late, the stream must carry its parameter sets at every key
        # picture, as a camera's does: x265 writes them before its first only.
        headers = " option-string=repeat-headers=1" if args.join_late else ""
        return (
            f"( {video_source(args)} ! x265enc tune=zerolatency speed-preset=ultrafast{headers} "
            f"bitrate={kbit} key-int-max={fps} ! rtph265pay name=pay0 pt=96 config-interval=-1 )"
        )
    if mount == "jpeg":
        return f"( {video_source(args, pattern='smpte')} ! jpegenc quality=70 ! rtpjpegpay name=pay0 pt=26 )"
    if mount == "mjpeg":
        return (
            f"( {video_source(args, pattern='snow')} ! avenc_mjpeg huffman=default ! "
            "jpegparse ! rtpjpegpay name=pay0 pt=26 )"
        )
    if mount == "h265sdp":
        # Fed by H265SdpSource, which takes the parameter sets out of the
        # stream; config-interval=0: the payloader never puts them back.
        return (
            "( appsrc name=h265sdpsrc is-live=true do-timestamp=true format=time ! "
            "rtph265pay name=pay0 pt=96 config-interval=0 )"
        )
    if mount == "mpeg4":
        # Fed by Mpeg4Source: see there why the encoder runs apart.
        return (
            "( appsrc name=mpeg4src is-live=true do-timestamp=true format=time ! "
            "rtpmp4vpay name=pay0 pt=96 config-interval=1 )"
        )
    if mount == "h263":
        return (
            f"( {video_source(args, 352, 288, pattern='smpte')} ! avenc_h263 gop-size={fps} ! "
            "rtph263pay name=pay0 pt=34 )"
        )
    raise ValueError(mount)


def load_plugins(line):
    """Loads every plugin a launch line needs, by building it once. The
    first avenc_* element loads GStreamer's libav plugin (libavcodec with
    all its codecs): 1.5 to 3 s on a loaded machine, which would otherwise
    be spent in the first DESCRIBE of /mjpeg or /h263, on the server's one
    thread, and with the media's preroll outlast a client's 5 s. Here it
    comes before READY."""
    Gst.parse_launch(line).set_state(Gst.State.NULL)


def iterate(it):
    """The items of a Gst.Iterator (Debian's bindings have no Python
    overrides that make it iterable)."""
    while True:
        result, value = it.next()
        if result == Gst.IteratorResult.OK:
            yield value
        elif result == Gst.IteratorResult.RESYNC:
            it.resync()
        else:
            return


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def line(self, text):
        if not self.f:
            return
        with self.lock:
            self.f.write(text + "\n")
            self.f.flush()


class EncodedSource:
    """One encoder for every pipeline of a mount: it runs in its own pipeline
    and each frame enters the media through an appsrc that stamps it on
    arrival. Subclasses give the encoder and may rewrite each frame.

    The encoder starts with the camera (its set-up, seconds on a loaded
    machine, is over before the camera says READY) and pauses once it has
    its caps and whenever no media takes its frames: a camera whose clients
    play other mounts spends no CPU on it (an idle camera with /mpeg4 and
    /h265sdp encoding at 30 frames a second kept a fifth of a core busy)."""

    def __init__(self, encoder):
        self.lock = threading.Lock()  # targets and caps; taken by the streaming thread
        self.state_lock = threading.Lock()  # the pipeline's state changes, never in the streaming thread
        self.targets = []
        self.caps = None
        self.pipeline = Gst.parse_launch(
            f"{encoder} ! appsink name=sink emit-signals=true sync=false max-buffers=4 drop=true"
        )
        sink = self.pipeline.get_by_name("sink")
        sink.connect("new-sample", self.on_sample)
        self.ready = threading.Event()
        self.pipeline.set_state(Gst.State.PLAYING)

    def attach(self, media, appsrc):
        self.ready.wait(5)
        with self.state_lock:
            with self.lock:
                appsrc.set_property("caps", self.caps)
                self.targets.append(appsrc)
            self.pipeline.set_state(Gst.State.PLAYING)
        media.connect("unprepared", lambda m: self.detach(appsrc))

    def detach(self, appsrc):
        with self.lock:
            if appsrc in self.targets:
                self.targets.remove(appsrc)
            idle = not self.targets
        if idle:
            GLib.idle_add(self.pause_if_idle)

    def pause_if_idle(self):
        """In the main loop: a state change from the streaming thread (the
        first sample's) could wait for that very thread."""
        with self.state_lock:
            with self.lock:
                idle = not self.targets
            if idle:
                self.pipeline.set_state(Gst.State.PAUSED)
        return GLib.SOURCE_REMOVE

    def frame(self, data):
        """The frame as the media receives it."""
        return data

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        data = self.frame(buf.extract_dup(0, buf.get_size()))
        with self.lock:
            if self.caps is None:
                self.caps = sample.get_caps()
                self.ready.set()
                GLib.idle_add(self.pause_if_idle)
        if data:
            self.deliver(data)
        return Gst.FlowReturn.OK

    def deliver(self, data):
        """One frame into every media of the mount that can take it."""
        with self.lock:
            targets = list(self.targets)
        for t in targets:
            if self.playing(t):
                t.emit("push-buffer", Gst.Buffer.new_wrapped(data))

    @staticmethod
    def playing(appsrc):
        """Whether a frame may enter this appsrc now. Its do-timestamp stamps
        a pushed frame with the clock's time less the element's base time,
        at once, in this (the encoder's) thread. When the media's pipeline
        goes to PLAYING it hands its clock to the elements first and each
        element's base time only just before that element itself turns
        PLAYING: a frame pushed in between (a few microseconds, longer when
        the machine is loaded) is stamped with the clock's whole time, hours
        ahead of the media's running time. The server's sink waits for that
        time on the clock, so the client got the frames before it and then
        nothing at all. Once the appsrc is PLAYING its base time is set; a
        live media is PLAYING from its preroll on, so the frames dropped
        before are ones no client could see."""
        _, state, _ = appsrc.get_state(0)
        return state == Gst.State.PLAYING


class Mpeg4Source(EncodedSource):
    """avenc_mpeg4 of GStreamer 1.22 hands out its frames without time stamps
    and the server drops untimed buffers: hence an encoder apart."""

    def __init__(self, args):
        super().__init__(
            f"{video_source(args, pattern='smpte')} ! avenc_mpeg4 gop-size={args.gop or args.fps} max-bframes=0"
        )


def annexb_units(data):
    """The NAL units of an Annex B byte stream, without their start codes."""
    starts = []
    i = data.find(b"\0\0\1")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\0\0\1", i + 3)
    units = []
    for n, s in enumerate(starts):
        e = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        units.append(data[s:e].rstrip(b"\0") if n + 1 < len(starts) else data[s:e])
    return units


class H265SdpSource(EncodedSource):
    """x265 with its default options (it writes them into an SEI of the first
    picture). The VPS, SPS and PPS are taken out of every access unit and
    kept, with that SEI, for the SDP (see Camera.on_caps)."""

    VPS, SPS, PPS, PREFIX_SEI = 32, 33, 34, 39

    def __init__(self, args):
        self.sets = {}
        super().__init__(
            f"{video_source(args)} ! x265enc tune=zerolatency speed-preset=ultrafast "
            f"bitrate={args.bitrate} key-int-max={args.fps} ! "
            "h265parse ! video/x-h265,stream-format=byte-stream,alignment=au"
        )

    def frame(self, data):
        kept = []
        for unit in annexb_units(data):
            kind = (unit[0] >> 1) & 0x3F if unit else -1
            if kind in (self.VPS, self.SPS, self.PPS):
                self.sets.setdefault(kind, unit)
                continue
            if kind == self.PREFIX_SEI and b"x265" in unit:
                self.sets.setdefault(kind, unit)
            kept.append(b"\0\0\0\1" + unit)
        return b"".join(kept)

    def sprop(self):
        """The fmtp parameters of the parameter sets and the option SEI."""
        names = {self.VPS: "sprop-vps", self.SPS: "sprop-sps", self.PPS: "sprop-pps", self.PREFIX_SEI: "sprop-sei"}
        return {names[k]: base64.b64encode(v).decode() for k, v in self.sets.items()}


class Camera:
    def __init__(self, args):
        self.args = args
        self.mpeg4 = Mpeg4Source(args) if "mpeg4" in args.mounts else None
        self.h265sdp = H265SdpSource(args) if "h265sdp" in args.mounts else None
        self.log = Log(args.log)
        self.frozen = False
        self.first_video = {}  # video payloader pad -> its first packet (monotonic us)
        self.dump_lock = threading.Lock()
        self.dumps = {}
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(args.address)
        self.server.set_service(str(args.port))
        self.server.connect("client-connected", self.on_client)
        mounts = self.server.get_mount_points()
        token = None
        if args.auth:
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "user")
            if args.auth == "digest":
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
                auth.add_digest(args.user, args.password, token)
            else:
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            self.server.set_auth(auth)
        for mount in args.mounts:
            load_plugins(launch_line(mount, args))
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_launch(launch_line(mount, args))
            factory.set_shared(args.shared)
            factory.set_latency(0)
            if args.auth:
                factory.add_role_from_structure(
                    Gst.Structure.from_string(
                        "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
                    )[0]
                )
            if args.protocols:
                factory.set_protocols(lower_transports(args.protocols))
            factory.connect("media-configure", self.on_media, mount)
            mounts.add_factory(args.mount_prefix + "/" + mount, factory)

    # --- media ---------------------------------------------------------
    def on_media(self, factory, media, mount):
        element = media.get_element()
        appsrc = element.get_by_name("mpeg4src")
        if appsrc is not None:
            self.mpeg4.attach(media, appsrc)
        appsrc = element.get_by_name("h265sdpsrc")
        if appsrc is not None:
            self.h265sdp.attach(media, appsrc)
            pad = element.get_by_name("pay0").get_static_pad("src")
            pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self.on_caps)
        for n in range(2):
            pay = element.get_by_name(f"pay{n}")
            if pay is None:
                continue
            pad = pay.get_static_pad("src")
            pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_packet, f"{mount}.pay{n}")
        if self.args.join_late:
            pay = element.get_by_name("pay0")
            if pay is not None:
                pay.get_static_pad("sink").add_probe(
                    Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_FLUSH, self.late_join, {"keys": 0}
                )
        media.connect("prepared", self.on_prepared)
        media.connect("handle-message::error", self.on_media_error, mount)

    @staticmethod
    def late_join(pad, info, state):
        """Drops the encoder's pictures before its second key picture. The
        PLAY seeks the media, which restarts the encoder at a new IDR
        picture: the count starts again at every flush."""
        if info.type & Gst.PadProbeType.EVENT_FLUSH:
            if info.get_event().type == Gst.EventType.FLUSH_STOP:
                state["keys"] = 0
            return Gst.PadProbeReturn.OK
        if state["keys"] < 2 and not info.get_buffer().has_flags(Gst.BufferFlags.DELTA_UNIT):
            state["keys"] += 1
        return Gst.PadProbeReturn.DROP if state["keys"] < 2 else Gst.PadProbeReturn.OK

    def on_prepared(self, media):
        """A client that sets up only some of a mount's streams (video
        without the audio, as most of our tests do) leaves the other streams'
        RTP unlinked behind rtpbin. GStreamer's server then lets that branch's
        source stop with "not-linked", which puts the whole media into its
        error state a moment after PLAY: the video stops too, after however
        many pictures got out by then. A camera keeps sending the streams a
        client did set up, so packets with nowhere to go are dropped here."""
        pipeline = media.get_element().get_parent()
        rtpbin = next((e for e in iterate(pipeline.iterate_elements()) if e.get_factory().get_name() == "rtpbin"), None)
        if rtpbin is None:
            return
        for n in range(media.n_streams()):
            pad = rtpbin.get_static_pad(f"send_rtp_src_{n}")
            if pad is not None:
                pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_rtpbin_out)

    def on_media_error(self, media, message, mount):
        """An error on a media's pipeline, which stops its stream: logged, so
        a test can tell a camera that broke from a client that stopped."""
        error, _ = message.parse_error()
        self.log.line(f"MEDIA-ERROR /{mount} {message.src.get_name()}: {error.message}")
        return False

    @staticmethod
    def on_rtpbin_out(pad, info):
        return Gst.PadProbeReturn.OK if pad.is_linked() else Gst.PadProbeReturn.DROP

    def on_caps(self, pad, info):
        """The payloader's caps, from which the server writes the SDP, with
        the parameter sets the payloader never saw."""
        event = info.get_event()
        if event.type != Gst.EventType.CAPS:
            return Gst.PadProbeReturn.OK
        caps = event.parse_caps()
        if caps.get_structure(0).has_field("sprop-sps"):
            return Gst.PadProbeReturn.OK
        extra = "".join(f', {k}=(string)"{v}"' for k, v in self.h265sdp.sprop().items())
        pad.push_event(Gst.Event.new_caps(Gst.Caps.from_string(caps.to_string() + extra)))
        return Gst.PadProbeReturn.DROP

    def on_packet(self, pad, info, name):
        if self.frozen:
            return Gst.PadProbeReturn.DROP
        if self.args.video_stops_after is not None and name.endswith(".pay0"):
            now = GLib.get_monotonic_time()
            first = self.first_video.setdefault(pad, now)
            if now - first > self.args.video_stops_after * 1000000:
                return Gst.PadProbeReturn.DROP
        if self.args.dump:
            buffers = []
            if info.type & Gst.PadProbeType.BUFFER_LIST:
                lst = info.get_buffer_list()
                buffers = [lst.get(i) for i in range(lst.length())]
            else:
                buffers = [info.get_buffer()]
            with self.dump_lock:
                f = self.dumps.get(name)
                if f is None:
                    f = self.dumps[name] = open(os.path.join(self.args.dump, name + ".rtp"), "ab")
                    caps = pad.get_current_caps()
                    with open(os.path.join(self.args.dump, name + ".caps"), "w") as c:
                        c.write(caps.to_string() if caps else "")
                for b in buffers:
                    data = b.extract_dup(0, b.get_size())
                    f.write(struct.pack(">I", len(data)) + data)
                f.flush()
        return Gst.PadProbeReturn.OK

    # --- clients -------------------------------------------------------
    def on_client(self, server, client):
        conn = client.get_connection()
        ip = conn.get_ip() if conn else "?"
        self.log.line(f"CONNECT {ip}")
        client.connect("closed", lambda c: self.log.line("CLOSED"))
        client.connect("new-session", self.on_session)
        if self.args.refuse_tcp_with:
            client.connect("pre-setup-request", self.on_pre_setup)
        for sig in (
            "options-request",
            "describe-request",
            "setup-request",
            "play-request",
            "pause-request",
            "teardown-request",
            "get-parameter-request",
            "set-parameter-request",
        ):
            client.connect(sig, self.on_request)

    def on_pre_setup(self, client, ctx):
        r, transport = ctx.request.get_header(GstRtsp.RTSPHeaderField.TRANSPORT, 0)
        if r == GstRtsp.RTSPResult.OK and transport and "RTP/AVP/TCP" in transport.upper():
            return GstRtsp.RTSPStatusCode(self.args.refuse_tcp_with)
        return GstRtsp.RTSPStatusCode.OK

    def on_session(self, client, session):
        session.set_timeout(self.args.session_timeout)

    def on_request(self, client, ctx):
        req = ctx.request
        res, method, uri, _version = req.parse_request()
        name = GstRtsp.rtsp_method_as_text(method)

        def header(field):
            r, value = req.get_header(field, 0)
            return value if r == GstRtsp.RTSPResult.OK and value else "-"

        auth = header(GstRtsp.RTSPHeaderField.AUTHORIZATION)
        scheme = auth.split(" ", 1)[0] if auth != "-" else "-"
        self.log.line(
            f"REQ {name} {uri} cseq={header(GstRtsp.RTSPHeaderField.CSEQ)} "
            f"session={header(GstRtsp.RTSPHeaderField.SESSION)} auth={scheme} "
            f"transport={header(GstRtsp.RTSPHeaderField.TRANSPORT)}"
        )

    # --- signals -------------------------------------------------------
    def kill_clients(self):
        self.server.client_filter(lambda server, client, *a: GstRtspServer.RTSPFilterResult.REMOVE, None)
        pool = self.server.get_session_pool()
        pool.filter(lambda pool, session, *a: GstRtspServer.RTSPFilterResult.REMOVE, None)
        self.log.line("KILLED")
        return GLib.SOURCE_CONTINUE

    def toggle_freeze(self):
        self.frozen = not self.frozen
        self.log.line("FROZEN" if self.frozen else "THAWED")
        return GLib.SOURCE_CONTINUE


def parse_args():
    p = argparse.ArgumentParser(description="GStreamer RTSP test camera on 127.0.0.1")
    p.add_argument("--port", type=int, required=True, help="0: one the system picks (see --port-file)")
    p.add_argument("--port-file", default="", help="where the port listened on is written")
    p.add_argument("--address", default="127.0.0.1", choices=["127.0.0.1", "::1"], help="loopback address to listen on")
    p.add_argument("--mounts", default=",".join(MOUNTS))
    p.add_argument("--mount-prefix", default="", help="folder in front of every mount (\"/MediaInput\")")
    p.add_argument("--size", default="320x240")
    p.add_argument("--hd", action="store_true")
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--gop", type=int, help="pictures from one key picture to the next on /mpeg4")
    p.add_argument("--bitrate", type=int)
    p.add_argument("--tone", type=int, default=440)
    p.add_argument("--ptime", type=int)
    p.add_argument("--pattern", help="videotestsrc pattern for every mount (default: per mount)")
    p.add_argument("--auth", choices=["basic", "digest"])
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="password")
    p.add_argument("--session-timeout", type=int, default=60)
    p.add_argument("--log")
    p.add_argument("--dump")
    p.add_argument("--no-shared", dest="shared", action="store_false")
    p.add_argument("--protocols", help="comma-separated lower transports: udp, udp-mcast, tcp")
    p.add_argument("--refuse-tcp-with", type=int, help="status code answering a SETUP for interleaved TCP")
    p.add_argument("--video-stops-after", type=float)
    p.add_argument("--join-late", action="store_true")
    a = p.parse_args()
    a.mounts = [m for m in a.mounts.split(",") if m]
    for m in a.mounts:
        if m not in MOUNTS:
            p.error(f"unknown mount {m}")
    if a.hd:
        a.size = "1920x1080"
    a.width, a.height = (int(x) for x in a.size.split("x"))
    if a.bitrate is None:
        a.bitrate = 4000 if a.hd else 600
    return a


def main():
    args = parse_args()
    Gst.init(None)
    camera = Camera(args)
    loop = GLib.MainLoop()
    if camera.server.attach(None) == 0:
        print(f"cannot listen on {args.address} port {args.port}", file=sys.stderr)
        return 1
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, camera.kill_clients)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, camera.toggle_freeze)
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, lambda: (loop.quit(), GLib.SOURCE_REMOVE)[1])
    report_port(args.port_file, camera.server.get_bound_port())
    print(f"READY {camera.server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
