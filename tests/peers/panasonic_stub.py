#!/usr/bin/python3
"""Panasonic camera stand-in for the Panasonic streamer tests.

Every request is one HTTP/1.0 GET, logged to --log as one JSON object
(path, headers); every write is split into --piece bytes (1: byte by byte).

  /cgi-bin/getuid?...        200 with the body --uid-body, "{uid}" replaced by
                             the next value of --uids (comma-separated, used
                             in turn, the last one repeated)
  /cgi-bin/keep_alive?...    204
  /cgi-bin/jpeg?connect=stop, /cgi-bin/push?MODE=STOP
                             200 (logged as the stop)
  /cgi-bin/jpeg?..., /cgi-bin/push?..., /nphMotionJpeg?...
                             multipart/x-mixed-replace of the JPEG pictures of
                             --stream (SOI to EOI), one every 1/--fps s
  /cgi-bin/mpeg4?connect=start&...&my_port=N
                             200 (or --start-status), then the MPEG-4 part 2
                             stream of --stream as RTP (RFC 3016, payload type
                             96, 90 kHz) in UDP datagrams to 127.0.0.1:N
  /cgi-bin/mpeg4?connect=stop&...
                             200; the datagrams stop
  --sdp-path (any query)     200 with the SDP in the body and its length in
                             "Content-length": video control "trackID=1"
                             (MP4V-ES), and with --audio "trackID=2" (PCMU)
  /trackID=1, /trackID=2     200, then the RTP packets of the video (or of
                             the mu-law file --audio), each behind '$', a
                             channel byte and a 16-bit length; a length of 0
                             ends the stream (--no-end-mark leaves it out,
                             --bad-frame sends a packet behind '#' instead)

--loop repeats the pictures and the video for ever. --foreign: every fifth
RTP/UDP datagram goes first from 127.0.0.2 with the same header and a junk
payload (a receiver that took it would drop the camera's as a duplicate).
"""
import json
import socket
import threading
import time
import urllib.parse

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--stream", required=True)
ap.add_argument("--audio")
ap.add_argument("--uids", default="4711")
ap.add_argument("--uid-body", default="UID={uid}\r\n")
ap.add_argument("--getuid-status", type=int, default=200)
ap.add_argument("--start-status", type=int, default=200)
ap.add_argument("--sdp-path", default="/nphMpeg4/nil-320x240")
ap.add_argument("--fps", type=float, default=25.0)
ap.add_argument("--loop", action="store_true")
ap.add_argument("--no-end-mark", action="store_true")
ap.add_argument("--bad-frame", action="store_true")
ap.add_argument("--foreign", action="store_true",
                help="RTP/UDP: every fifth packet goes first from 127.0.0.2 with the same header and junk")
args = ap.parse_args()
stream = open(args.stream, "rb").read()
audio = open(args.audio, "rb").read() if args.audio else b""
uids = args.uids.split(",")
state = {"uid": 0, "senders": {}}
lock = threading.Lock()

RTP_PAYLOAD = 1400


def log(obj):
    stubkit.log(args.log, obj)


def send(conn, data):
    stubkit.send(conn, data, args.piece)


def jpeg_pictures(data):
    out = []
    i = 0
    while True:
        s = data.find(b"\xff\xd8", i)
        if s < 0:
            return out
        e = data.find(b"\xff\xd9", s + 2)
        if e < 0:
            return out
        out.append(data[s:e + 2])
        i = e + 2


def rtp(pt, seq, ts, marker, payload):
    return bytes([0x80, (0x80 if marker else 0) | pt]) + (seq & 0xFFFF).to_bytes(2, "big") + \
        (ts & 0xFFFFFFFF).to_bytes(4, "big") + (0x50414E41).to_bytes(4, "big") + payload


def video_packets():
    """(packet, last of its frame) for every RTP packet of the MPEG-4 stream,
    repeated for ever with --loop (sequence numbers and time stamps go on)."""
    frames = stubkit.mpeg4_pictures(stream)
    seq = 1000
    n = 0
    while True:
        for frame in frames:
            parts = [frame[i:i + RTP_PAYLOAD] for i in range(0, len(frame), RTP_PAYLOAD)]
            for k, part in enumerate(parts):
                last = k == len(parts) - 1
                yield rtp(96, seq, n * 3600, last, part), last
                seq += 1
            n += 1
        if not args.loop:
            return


def audio_packets():
    seq = 500
    for n in range(0, len(audio) // 160):
        yield rtp(0, seq, n * 160, n == 0, audio[n * 160:(n + 1) * 160]), True
        seq += 1


def sdp():
    text = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Panasonic stand-in\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=control:trackID=1\r\n")
    if audio:
        text += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n"
    return text.encode()


def udp_sender(port, stop):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other = None
    if args.foreign:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.2", 0))
    sent = 0
    for packet, last in video_packets():
        if stop.is_set():
            break
        if other and sent % 5 == 0:
            other.sendto(packet[:12] + b"\x00\x00\x01\xb6junk" * 8, ("127.0.0.1", port))
        sock.sendto(packet, ("127.0.0.1", port))
        sent += 1
        if last:
            time.sleep(1.0 / args.fps)
    log({"udp_sent": sent, "port": port})
    sock.close()
    if other:
        other.close()


def framed(conn, packets, pace):
    if args.bad_frame:
        packet, _ = next(packets)
        send(conn, b"#\x00" + len(packet).to_bytes(2, "big") + packet)
        return
    for packet, last in packets:
        send(conn, b"$\x00" + len(packet).to_bytes(2, "big") + packet)
        if last and pace:
            time.sleep(pace)
    if not args.no_end_mark:
        send(conn, b"$\x00\x00\x00")


def multipart(conn):
    send(conn, b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=pana\r\n\r\n")
    pictures = jpeg_pictures(stream)
    while True:
        for p in pictures:
            send(conn, b"--pana\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(p) + p + b"\r\n")
            time.sleep(1.0 / args.fps)
        if not args.loop:
            break


def handle(conn):
    f = conn.makefile("rb")
    method, target, headers = stubkit.read_http_head(f)
    if method is None:
        return
    log({"method": method, "path": target, "headers": headers})
    url = urllib.parse.urlsplit(target)
    query = dict(urllib.parse.parse_qsl(url.query))
    path = url.path
    if path == "/cgi-bin/getuid":
        with lock:
            uid = uids[min(state["uid"], len(uids) - 1)]
            state["uid"] += 1
        body = args.uid_body.replace("{uid}", uid).encode()
        send(conn, b"HTTP/1.0 %d OK\r\nContent-Type: text/plain\r\n\r\n" % args.getuid_status + body)
    elif path == "/cgi-bin/keep_alive":
        send(conn, b"HTTP/1.0 204 No Content\r\n\r\n")
    elif path == "/cgi-bin/mpeg4":
        if query.get("connect") == "start":
            if args.start_status != 200:
                send(conn, b"HTTP/1.0 %d Refused\r\n\r\n" % args.start_status)
                return
            port = int(query["my_port"])
            stop = threading.Event()
            with lock:
                state["senders"][port] = stop
            send(conn, b"HTTP/1.0 200 OK\r\n\r\n")
            threading.Thread(target=udp_sender, args=(port, stop), daemon=True).start()
        else:
            with lock:
                stop = state["senders"].pop(int(query.get("my_port", "0")), None)
            if stop:
                stop.set()
            send(conn, b"HTTP/1.0 200 OK\r\n\r\n")
    elif path in ("/cgi-bin/jpeg", "/cgi-bin/push", "/nphMotionJpeg"):
        if query.get("connect") == "stop" or query.get("MODE") == "STOP":
            send(conn, b"HTTP/1.0 200 OK\r\n\r\n")
            return
        multipart(conn)
        while conn.recv(4096):
            pass
    elif path == args.sdp_path:
        body = sdp()
        send(conn, b"HTTP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-length: %d\r\n\r\n" % len(body) +
             body)
    elif path in ("/trackID=1", "/trackID=2"):
        send(conn, b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        if path == "/trackID=1":
            framed(conn, video_packets(), 1.0 / args.fps)
        else:
            framed(conn, audio_packets(), 0.02)
        while conn.recv(4096):
            pass
    else:
        send(conn, b"HTTP/1.0 404 Not Found\r\n\r\n")


stubkit.serve_tcp(args.port, handle, port_file=args.port_file)
