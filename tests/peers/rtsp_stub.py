#!/usr/bin/python3
"""Scripted RTSP responder on 127.0.0.1 for what a real server never sends:
time-outs in the Session header, 401 sequences, refused SETUPs, garbage and
inline replies between interleaved frames, foreign SSRCs, multicast
transports. Plain Python, no GStreamer needed.

    python3 tests/peers/rtsp_stub.py --port PORT --script SCRIPT.json [--log FILE] [--port-file F]
    python3 tests/peers/rtsp_stub.py --write-canned DIR

It prints "READY <port>" once it listens. One thread per connection.

Script (JSON object, every key optional):
    "public":       Public header of the OPTIONS reply
                    (default "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN")
    "sdp":          the session description ({port} is replaced); default
                    one H.264 video (control "video") and PCMU audio ("audio")
    "content_base": Content-Base of the DESCRIBE reply ({port} replaced)
    "session":      Session header of SETUP replies (default "1234ABCD")
    "auth":         {"scheme": "basic"|"digest"|"any", "user", "password",
                     "realm", "nonce", "qop", "algorithm"}: requests without
                    valid credentials get 401 with a challenge; Digest
                    responses are checked (RFC 2617, RFC 7616) with the
                    algorithm the client names (MD5, SHA-256, either -sess),
                    which must be "algorithm" when that is given; "any"
                    takes valid credentials of either scheme
    "challenges":   the WWW-Authenticate headers of a 401, one header per
                    entry (an empty list sends none), instead of the one
                    that "auth" names
    "always_401":   every request is refused with 401
    "setup":        {"video"|"audio": {"status": N}} replies other than 200
    "multicast":    {"group": "239.x.y.z", "port": N}: SETUP answers with
                    this multicast transport
    "after_play":   name of a canned stream (below) sent on the RTSP
                    connection right after the PLAY reply
    "udp_after_play": name of a canned datagram list sent to the client's
                    video port after PLAY
    "close_after_play": close the connection after the canned stream
    "silent":       accept connections and read, never answer
    "stale_replies": {"delay": seconds}: every request is answered only by
                    replies to an older request (CSeq 1000 below its own),
                    one each delay, for ever
    "replies":      {"METHOD": {"status": N, "headers": {...}, "body": "..."}}
                    overrides for any method (GET_PARAMETER, ...)
    "tunnel":       {"close_post_after": N}: a POST of the HTTP tunnel is
                    closed after it carried N requests
    "byte_by_byte": {"delay": seconds}: every reply, and the canned stream
                    after PLAY, goes out one byte per write (TCP_NODELAY),
                    with the delay between the bytes
    "frames_before": {"METHOD": canned stream}: interleaved frames sent just
                    ahead of the reply to METHOD
    "transport_source": SETUP replies name this address as "source"

RTSP tunnelled over HTTP is understood too: a GET with an x-sessioncookie
gets the replies and media, POSTs with the same cookie carry the requests
Base64-encoded (one POST per request, or one for all). The GET and POST
lines are logged like requests.

Log (--log FILE), one block per request, flushed at once:
    REQ <milliseconds since start> <METHOD> <URI>
        <each header line of the request, indented by four blanks>

Canned interleaved streams (the same bytes seed the fuzz corpus): video RTP
on channel 0 (SSRC 11223344), RTCP on 1, audio on 2 (SSRC 55667788); every
media payload starts with "V" or "A" and a 16-bit packet index:
    clean             20 video, 5 audio, RTCP between them
    keepalive_reply   10 video, an RTSP 200 reply with a 5-byte body, 10 video
    keepalive_reply_lf, keepalive_reply_lfcrlf   the same, the reply's lines
                      ending in bare LF, its empty line LF LF or LF CR LF
    reply_454         5 video, an RTSP 454 reply, 5 video
    garbage           37 bytes without '$', then 10 video
    foreign_ssrc      5 video, 10 bytes garbage, 5 video of SSRC 99887766
    channel5          5 video, one frame on channel 5, 5 video
    audio_unasked     video with audio frames on channel 2 between them
    long_length       3 video, then a frame header announcing 20000 bytes
    short_frames      video frames of 5 and 11 bytes between full ones
    three_frames      3 video
Canned datagram lists: udp_short (a 5-byte datagram, then 3 video packets);
udp_senders (video packets "V" from 127.0.0.1 and "X" from 127.0.0.2 in
turn, 8 of each).
"""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading
import time

from stubkit import auth_params as parse_auth_params, digest_expected, report_port

VIDEO_SSRC = 0x11223344
AUDIO_SSRC = 0x55667788
FOREIGN_SSRC = 0x99887766

DEFAULT_SDP = (
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=stub\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=control:video\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:audio\r\n"
)


# --- canned bytes ----------------------------------------------------------

def rtp(seq, ssrc, payload, pt=96):
    return struct.pack(">BBHII", 0x80, pt, seq & 0xFFFF, seq * 3000, ssrc) + payload


def media_payload(kind, index, size):
    head = kind.encode() + struct.pack(">H", index)
    filler = bytes((0x41 + (i % 26)) for i in range(max(0, size - len(head))))
    return head + filler


def frame(channel, data):
    return b"$" + bytes([channel]) + struct.pack(">H", len(data)) + data


def video(index, ssrc=VIDEO_SSRC):
    return frame(0, rtp(index, ssrc, media_payload("V", index, 40 + (index * 37) % 900)))


def audio(index):
    return frame(2, rtp(index, AUDIO_SSRC, media_payload("A", index, 160), pt=0))


def rtcp():
    # Sender report without report blocks.
    return frame(1, struct.pack(">BBHI", 0x80, 200, 6, VIDEO_SSRC) + bytes(20))


def canned_streams():
    s = {}
    out = b""
    for i in range(20):
        out += video(i)
        if i % 4 == 3:
            out += audio(i // 4)
        if i % 10 == 9:
            out += rtcp()
    s["clean"] = out
    s["keepalive_reply"] = (
        b"".join(video(i) for i in range(10))
        + b"RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nhello"
        + b"".join(video(i) for i in range(10, 20))
    )
    # The same reply with bare LF line ends, its empty line LF LF or LF CR LF.
    s["keepalive_reply_lf"] = (
        b"".join(video(i) for i in range(10))
        + b"RTSP/1.0 200 OK\nCSeq: 7\nContent-Length: 5\n\nhello"
        + b"".join(video(i) for i in range(10, 20))
    )
    s["keepalive_reply_lfcrlf"] = (
        b"".join(video(i) for i in range(10))
        + b"RTSP/1.0 200 OK\nCSeq: 7\nContent-Length: 5\n\r\nhello"
        + b"".join(video(i) for i in range(10, 20))
    )
    s["reply_454"] = (
        b"".join(video(i) for i in range(5))
        + b"RTSP/1.0 454 Session Not Found\r\nCSeq: 8\r\n\r\n"
        + b"".join(video(i) for i in range(5, 10))
    )
    s["garbage"] = bytes((0x30 + i % 10) for i in range(37)) + b"".join(video(i) for i in range(10))
    s["foreign_ssrc"] = (
        b"".join(video(i) for i in range(5))
        + b"0123456789"
        + b"".join(video(i, FOREIGN_SSRC) for i in range(5, 10))
    )
    s["channel5"] = (
        b"".join(video(i) for i in range(5))
        + frame(5, rtp(99, VIDEO_SSRC, media_payload("X", 99, 60)))
        + b"".join(video(i) for i in range(5, 10))
    )
    s["audio_unasked"] = b"".join(video(i) + audio(i) for i in range(8))
    s["long_length"] = b"".join(video(i) for i in range(3)) + b"$\x00" + struct.pack(">H", 20000) + bytes(64)
    s["short_frames"] = (
        video(0) + frame(0, b"\x80\x60\x00\x01\x00") + video(1) + frame(0, bytes(range(11))) + video(2)
    )
    s["three_frames"] = b"".join(video(i) for i in range(3))
    return s


def canned_datagrams():
    """Datagram lists; an entry is the bytes, or (source address, bytes)."""
    mixed = []
    for i in range(8):
        mixed.append(("127.0.0.1", rtp(i, VIDEO_SSRC, media_payload("V", i, 300))))
        mixed.append(("127.0.0.2", rtp(i, FOREIGN_SSRC, media_payload("X", i, 300))))
    return {
        "udp_short": [b"\x80\x60\x00\x07\x09"] + [rtp(i, VIDEO_SSRC, media_payload("V", i, 300)) for i in range(3)],
        "udp_senders": mixed,
    }


# --- server ----------------------------------------------------------------

class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()
        self.t0 = time.monotonic()

    def request(self, method, uri, headers):
        if not self.f:
            return
        with self.lock:
            ms = int((time.monotonic() - self.t0) * 1000)
            self.f.write(f"REQ {ms} {method} {uri}\n")
            for line in headers:
                self.f.write(f"    {line}\n")
            self.f.flush()


class Reader:
    """Requests (header and Content-Length body) from a byte source."""

    def __init__(self, recv, initial=b""):
        self.recv = recv
        self.buf = initial

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.recv()
            if not data:
                return None
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0") or 0)
        if lines[0].endswith("HTTP/1.0") or lines[0].endswith("HTTP/1.1"):
            length = 0  # a tunnel's body is its own stream
        while len(self.buf) < length:
            data = self.recv()
            if not data:
                return None
            self.buf += data
        self.buf = self.buf[length:]
        parts = lines[0].split(" ")
        return parts[0], (parts[1] if len(parts) > 1 else ""), headers, lines[1:], parts[-1]


class Base64Stream:
    """The decoded body of a tunnel POST, as it arrives."""

    def __init__(self, sock, initial):
        self.sock = sock
        self.pending = bytes(c for c in initial if c not in b"\r\n ")

    def recv(self):
        while True:
            usable = len(self.pending) - len(self.pending) % 4
            if usable:
                chunk, self.pending = self.pending[:usable], self.pending[usable:]
                return base64.b64decode(chunk)
            data = self.sock.recv(65536)
            if not data:
                return b""
            self.pending += bytes(c for c in data if c not in b"\r\n ")


class Connection(threading.Thread):
    def __init__(self, stub, sock, addr):
        super().__init__(daemon=True)
        self.stub = stub
        self.sock = sock
        self.addr = addr
        self.client_port = None
        self.lock = threading.Lock()

    def serve(self):
        reader = Reader(lambda: self.sock.recv(65536))
        req = reader.read_request()
        if req is None:
            return
        method, uri, headers, raw, version = req
        cookie = headers.get("x-sessioncookie")
        if version.startswith("HTTP/") and cookie:
            self.stub.log.request(method, uri, raw)
            if method == "GET":
                # RFC-less but common: the GET carries every reply and the media.
                self.stub.tunnels[cookie] = self
                self.sock.sendall(
                    b"HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\nCache-Control: no-cache\r\n\r\n"
                )
                while self.sock.recv(65536):
                    pass
                return
            get = self.stub.tunnels.get(cookie)
            if get is None:
                return
            body = Reader(Base64Stream(self.sock, reader.buf).recv)
            limit = self.stub.script.get("tunnel", {}).get("close_post_after", 0)
            handled = 0
            while True:
                req = body.read_request()
                if req is None:
                    return
                if not get.handle(req):
                    return
                handled += 1
                if limit and handled >= limit:
                    self.sock.shutdown(socket.SHUT_RDWR)
                    return
        while self.handle(req):
            req = reader.read_request()
            if req is None:
                return

    def send_reply(self, status, reason, cseq, headers=None, body=b""):
        """headers: a dict, or a list of (name, value) pairs (names may repeat)."""
        out = f"RTSP/1.0 {status} {reason}\r\nCSeq: {cseq}\r\n"
        items = headers.items() if isinstance(headers, dict) else (headers or [])
        for k, v in items:
            out += f"{k}: {v}\r\n"
        if body:
            out += f"Content-Length: {len(body)}\r\n"
        out += "\r\n"
        self.send(out.encode() + body)

    def send(self, data):
        slow = self.stub.script.get("byte_by_byte")
        if not slow:
            self.sock.sendall(data)
            return
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(slow.get("delay", 0))

    def authorised(self, method, uri, headers):
        script = self.stub.script
        if script.get("always_401"):
            return False
        auth = script.get("auth")
        if not auth:
            return True
        value = headers.get("authorization", "")
        scheme = auth.get("scheme", "digest")
        if scheme == "any":
            scheme = "basic" if value.lower().startswith("basic ") else "digest"
        if scheme == "basic":
            want = base64.b64encode(f"{auth['user']}:{auth['password']}".encode()).decode()
            return value == "Basic " + want
        if not value.lower().startswith("digest "):
            return False
        p = parse_auth_params(value)
        realm = auth.get("realm", "stub")
        nonce = auth.get("nonce", "0123456789abcdef")
        if p.get("username") != auth["user"] or p.get("realm") != realm or p.get("nonce") != nonce:
            return False
        if p.get("uri") != uri:
            return False
        if auth.get("algorithm") and p.get("algorithm", "MD5").lower() != auth["algorithm"].lower():
            return False
        expect = digest_expected(p.get("algorithm"), auth["user"], realm, auth["password"], method, uri, nonce, p)
        return expect is not None and p.get("response") == expect

    def challenge(self):
        auth = self.stub.script.get("auth", {})
        if auth.get("scheme", "digest") == "basic":
            return f'Basic realm="{auth.get("realm", "stub")}"'
        c = f'Digest realm="{auth.get("realm", "stub")}", nonce="{auth.get("nonce", "0123456789abcdef")}"'
        if auth.get("qop"):
            c += f', qop="{auth["qop"]}"'
        if auth.get("algorithm"):
            c += f', algorithm={auth["algorithm"]}'
        return c

    def run(self):
        try:
            self.serve()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, req):
        """Answers one RTSP request; False when the connection is to end."""
        with self.lock:
            return self.answer(req)

    def answer(self, req):
        script = self.stub.script
        port = self.stub.port
        method, uri, headers, raw, _version = req
        self.stub.log.request(method, uri, raw)
        if script.get("silent"):
            return True
        cseq = headers.get("cseq", "0")
        stale = script.get("stale_replies")
        if stale:
            while True:  # ends when the client has gone
                time.sleep(stale.get("delay", 0.1))
                self.send_reply(200, "OK", str(int(cseq) - 1000))
        ahead = script.get("frames_before", {}).get(method)
        if ahead:
            self.sock.sendall(canned_streams()[ahead])
        if not self.authorised(method, uri, headers):
            if "challenges" in script:
                challenges = [("WWW-Authenticate", c) for c in script["challenges"]]
            else:
                challenges = [("WWW-Authenticate", self.challenge())]
            self.send_reply(401, "Unauthorized", cseq, challenges)
            return True
        override = script.get("replies", {}).get(method)
        if override:
            self.send_reply(
                override.get("status", 200),
                override.get("reason", "OK"),
                cseq,
                override.get("headers", {}),
                override.get("body", "").encode(),
            )
            return True
        if method == "OPTIONS":
            self.send_reply(200, "OK", cseq, {"Public": script.get("public", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN")})
        elif method == "DESCRIBE":
            sdp = script.get("sdp", DEFAULT_SDP).replace("{port}", str(port)).encode()
            h = {"Content-Type": "application/sdp"}
            if "content_base" in script:
                h["Content-Base"] = script["content_base"].replace("{port}", str(port))
            self.send_reply(200, "OK", cseq, h, sdp)
        elif method == "SETUP":
            self.setup(uri, headers, cseq)
        elif method == "PLAY":
            self.send_reply(200, "OK", cseq, {"Session": script.get("session", "1234ABCD")})
            self.after_play()
            if script.get("close_after_play"):
                self.sock.shutdown(socket.SHUT_RDWR)
                return False
        else:
            self.send_reply(200, "OK", cseq, {"Session": script.get("session", "1234ABCD")})
        return True

    def setup(self, uri, headers, cseq):
        script = self.stub.script
        medium = "audio" if uri.rstrip("/").endswith("audio") else "video"
        status = script.get("setup", {}).get(medium, {}).get("status", 200)
        if status != 200:
            self.send_reply(status, "Refused", cseq)
            return
        transport = headers.get("transport", "")
        if "multicast" in script:
            m = script["multicast"]
            reply = f"RTP/AVP;multicast;destination={m['group']};port={m['port']}-{m['port'] + 1};ttl=1"
        elif "interleaved=" in transport:
            reply = transport
        else:
            reply = transport + ";server_port=6970-6971"
            if "transport_source" in script:
                reply += ";source=" + script["transport_source"]
            for item in transport.split(";"):
                if item.startswith("client_port=") and medium == "video":
                    self.client_port = int(item.split("=")[1].split("-")[0])
        self.send_reply(200, "OK", cseq, {"Session": script.get("session", "1234ABCD"), "Transport": reply})

    def after_play(self):
        script = self.stub.script
        name = script.get("after_play")
        if name:
            self.send(canned_streams()[name])
        name = script.get("udp_after_play")
        if name and self.client_port:
            senders = {}
            try:
                for d in canned_datagrams()[name]:
                    source, data = d if isinstance(d, tuple) else ("127.0.0.1", d)
                    if source not in senders:
                        senders[source] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        senders[source].bind((source, 0))
                    senders[source].sendto(data, ("127.0.0.1", self.client_port))
                    time.sleep(0.01)
            finally:
                for u in senders.values():
                    u.close()


class Stub:
    def __init__(self, port, script, log, port_file=""):
        self.tunnels = {}
        self.port = port
        self.port_file = port_file
        self.script = script
        self.log = Log(log)

    def serve(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", self.port))
        srv.listen(16)
        # Port 0 lets the system pick: the port bound is the one announced.
        self.port = srv.getsockname()[1]
        report_port(self.port_file, self.port)
        print(f"READY {self.port}", flush=True)
        while True:
            sock, addr = srv.accept()
            Connection(self, sock, addr).start()


def main():
    p = argparse.ArgumentParser(description="scripted RTSP responder on 127.0.0.1")
    p.add_argument("--port", type=int)
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--port-file", default="", help="where the port listened on is written (with --port 0)")
    p.add_argument("--write-canned", metavar="DIR")
    a = p.parse_args()
    if a.write_canned:
        os.makedirs(a.write_canned, exist_ok=True)
        for name, data in canned_streams().items():
            with open(os.path.join(a.write_canned, name + ".bin"), "wb") as f:
                f.write(data)
        return 0
    if a.port is None:
        p.error("--port is required (0: a free port, announced by READY)")
    script = {}
    if a.script:
        with open(a.script) as f:
            script = json.load(f)
    Stub(a.port, script, a.log, a.port_file).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
