#!/usr/bin/python3
"""Sony camera stand-in for the Sony UDP streamer tests.

HTTP on --port (keep-alive, every write split into --piece bytes):
  POST /command/inquiry.cgi answers 200 with a name=value text of the stream
    settings (UcVideoPort, UcAudioPort, McAddress, McVideoPort, ...) and a
    Content-length header;
  GET of any other path asks for the video: answered 200, then the file
    given with --video goes out as RTP over UDP, to the client's address at
    the UdpPort of the request (unicast) or, without one, to --mc-address at
    the multicast port the path selects (/image1, /image2, other);
  GET /audio?... the same for the G.711 mu-law file given with --audio
    (payload type 0, 160 bytes every 20 ms), to UcAudioPort or McAudioPort.
A stream runs until its request's connection closes (--loop repeats the
file). --codec mpeg4 sends one MPEG-4 picture per RTP packet group (RFC
3016: headers with the first picture, the marker bit on each picture's last
packet, 90 kHz time stamps, at most --rtp-payload bytes a packet, default
1400); --codec h264 sends the H.264 byte stream in
pieces of --chunk bytes that ignore NAL boundaries, as the camera's
bitstream mode does. --bad-datagrams sends datagrams that are no RTP packet
(shorter than the fixed header, wrong version, CSRCs reaching past the end)
before the stream. --hold keeps every stream's first packet back until the
stand-in receives SIGUSR1 (the client then has its parser in place, as the
streams begin while it is still connecting). With a multicast --mc-address, RTCP arriving at each
multicast port + 1 is logged. Every request, stream and RTCP packet is
logged to --log as one JSON object per line.
"""
import signal
import socket
import struct
import threading
import time

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--video", required=True)
ap.add_argument("--codec", choices=("mpeg4", "h264"), default="mpeg4")
ap.add_argument("--audio")
ap.add_argument("--fps", type=int, default=25)
ap.add_argument("--chunk", type=int, default=1000)
ap.add_argument("--rtp-payload", type=int, default=1400)
ap.add_argument("--loop", action="store_true")
ap.add_argument("--uc-video-port", type=int, default=0)
ap.add_argument("--uc-audio-port", type=int, default=0)
ap.add_argument("--mc-address", default="")
ap.add_argument("--mc-video-port", type=int, default=0)
ap.add_argument("--mc-video-port1", type=int, default=0)
ap.add_argument("--mc-video-port2", type=int, default=0)
ap.add_argument("--mc-audio-port", type=int, default=0)
ap.add_argument("--bad-datagrams", action="store_true")
ap.add_argument("--hold", action="store_true")
args = ap.parse_args()
go = threading.Event()
if args.hold:
    # Blocked before any thread starts, so every thread inherits the mask
    # and the main thread's sigwait is the one place it arrives.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
else:
    go.set()

VIDEO_SSRC = 0x5D1E0001
AUDIO_SSRC = 0x5D1E0002
FIRST_SEQUENCE = 65500  # the sequence numbers wrap within the first second
video = open(args.video, "rb").read()
audio = open(args.audio, "rb").read() if args.audio else b""


def log(obj):
    stubkit.log(args.log, obj)


def settings_text():
    pairs = [("UcVideoPort", args.uc_video_port), ("UcAudioPort", args.uc_audio_port),
             ("McAddress", args.mc_address), ("McVideoPort", args.mc_video_port),
             ("McVideoPort1", args.mc_video_port1), ("McVideoPort2", args.mc_video_port2),
             ("McAudioPort", args.mc_audio_port), ("ImageCodec", "mpeg4")]
    return "&".join("%s=%s" % p for p in pairs).encode()


def video_packets():
    """(payload, marker, picture step) of one pass through the file."""
    if args.codec == "mpeg4":
        for pic in stubkit.mpeg4_pictures(video):
            n = args.rtp_payload
            pieces = [pic[i:i + n] for i in range(0, len(pic), n)]
            for k, p in enumerate(pieces):
                yield p, k == len(pieces) - 1
    else:
        for i in range(0, len(video), args.chunk):
            yield video[i:i + args.chunk], True


def rtp(pt, marker, seq, ts, ssrc, payload):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload


def bad_datagrams(sock, dest):
    junk = [b"\x80", b"\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00",  # under 12 bytes
            b"\x40\x60" + bytes(30),                                    # version 1
            b"\x8f\x60" + bytes(20)]                                    # 15 CSRCs in 22 bytes
    for j in junk:
        sock.sendto(j, dest)


def stream(kind, dest, stop):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    log({"stream": kind, "to": dest[1]})
    if not (audio if kind == "audio" else video):
        return
    while not go.wait(0.05):
        if stop.is_set():
            return
    seq = FIRST_SEQUENCE
    ts = 0
    if args.bad_datagrams:
        bad_datagrams(sock, dest)
    try:
        while not stop.is_set():
            if kind == "video":
                for payload, marker in video_packets():
                    if stop.is_set():
                        break
                    sock.sendto(rtp(96, marker, seq, ts, VIDEO_SSRC, payload), dest)
                    seq += 1
                    if marker:
                        ts += 90000 // args.fps
                        stop.wait(1.0 / args.fps if args.codec == "mpeg4" else 0.001)
            else:
                for i in range(0, len(audio), 160):
                    if stop.is_set():
                        break
                    sock.sendto(rtp(0, i == 0, seq, ts, AUDIO_SSRC, audio[i:i + 160]), dest)
                    seq += 1
                    ts += 160
                    stop.wait(0.02)
            if not args.loop:
                break
    except OSError:
        pass
    finally:
        sock.close()


def query_port(target):
    i = target.find("UdpPort=")
    if i < 0:
        return None
    digits = ""
    for ch in target[i + 8:]:
        if not ch.isdigit():
            break
        digits += ch
    return int(digits) if digits else None


def destination(target, peer):
    port = query_port(target)
    if port is not None:
        return (peer, port)
    if target.startswith("/audio"):
        return (args.mc_address, args.mc_audio_port)
    if "/image2" in target:
        return (args.mc_address, args.mc_video_port2)
    if "/image1" in target:
        return (args.mc_address, args.mc_video_port1)
    return (args.mc_address, args.mc_video_port)


def serve(conn):
    peer = conn.getpeername()[0]
    f = conn.makefile("rb")
    stops = []
    try:
        while True:
            method, target, headers = stubkit.read_http_head(f)
            if method is None:
                break
            body = b""
            n = int(headers.get("content-length", "0") or 0)
            if n > 0:
                body = f.read(n)
            log({"method": method, "target": target, "headers": headers, "body": body.decode("latin-1")})
            if method == "POST" and target == "/command/inquiry.cgi":
                text = settings_text()
                stubkit.send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-length: %d\r\n\r\n"
                             % len(text) + text, args.piece)
                continue
            stubkit.send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", args.piece)
            stop = threading.Event()
            stops.append(stop)
            kind = "audio" if target.startswith("/audio") else "video"
            threading.Thread(target=stream, args=(kind, destination(target, peer), stop), daemon=True).start()
    finally:
        for s in stops:
            s.set()


def rtcp_listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    mreq = socket.inet_aton(args.mc_address) + socket.inet_aton("0.0.0.0")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    while True:
        data, _ = s.recvfrom(2048)
        log({"rtcp": data.hex(), "port": port})


if args.mc_address and 224 <= int(args.mc_address.split(".")[0]) <= 239:
    for p in {args.mc_video_port, args.mc_video_port1, args.mc_video_port2, args.mc_audio_port}:
        if p:
            threading.Thread(target=rtcp_listener, args=(p + 1,), daemon=True).start()

if args.hold:
    threading.Thread(target=stubkit.serve_tcp, args=(args.port, serve), kwargs={"port_file": args.port_file},
                     daemon=True).start()
    signal.sigwait({signal.SIGUSR1})
    go.set()
    while True:
        time.sleep(3600)
stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
