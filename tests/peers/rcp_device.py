#!/usr/bin/python3
"""RCP+ device stand-in on 127.0.0.1: the HTTP tunnel ("GET .../rcp_tunnel"),
registration, client ids, replies in fragments, renewal requests (0xFF03)
sent by the device, media sessions (32-byte entries, session message
0xFFCC, keep-alive 0xFFC2, disconnect 0xFF0D) and media over the HTTP media
tunnel ("GET .../media_tunnel/SSSSSSSS/MM/01/LL/CC"), UDP unicast and UDP
multicast. Every write on TCP is split at random offsets, down to single
bytes.

    python3 tests/peers/rcp_device.py --port PORT [--script S.json] [--log FILE]

Script (JSON object, every key optional):
    "user", "password"  registration credential expected (else any is taken)
    "video":            packet capture (uint32 LE length + datagram) sent in a
                        loop, sequence numbers and time stamps carried on
    "live":             true: ffmpeg sends seven colour bars as H.264 (and a sine as
                        PCMU audio) to the stub, which forwards the packets
    "audio":            grant audio (PCMU from ffmpeg's sine source)
    "video_status":     status byte of the video entry (default 1)
    "reply_coder":      coder number of the granted video entry (default: asked)
    "resolution":       byte 27 of the video entry (default 8)
    "multicast":        {"group": "239.x.y.z", "port": N, "source": "127.0.0.1"}
    "no_session":       never send the session message
    "no_media":         grant UDP sessions but send nothing (the test sends)
    "no_keepalive_reply": leave keep-alives unanswered
    "media_delay_ms":   wait before the first media packet (default 300)
    "pace":             false: send the capture as fast as possible
    "pt":               payload type written into the video packets (a Bosch
                        device sends H.264 as 35)
    "inject":           per loop: "pt97" (a packet of payload type 97),
                        "short" (an 8-byte datagram or frame)

Test tags (requests with these tags get scripted answers):
    0x0A01 echo: the request payload back, in three fragments (0x81 0x81 0x01)
    0x0A02 the device first sends 0xFF03 and waits for the 0xFF00 answer
    0x0A03 no reply
    0x0A04 zero-length frame, 5-byte frame, a header announcing more payload
           than its frame, a reply to another tag and a message 0x0C00
           before the reply
    0x0A05 a reply of 1 MiB + 64 KiB in fragments
    0x0A06 the reply 1.5 s late

Log (--log FILE): one JSON object per line, flushed at once.
"""
import argparse
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
LOGF = None
START = time.time()
SCRIPT = {}


def log(**kw):
    kw["ms"] = int((time.time() - START) * 1000)
    with LOCK:
        if LOGF:
            LOGF.write(json.dumps(kw) + "\n")
            LOGF.flush()


def split_send(sock, data, wlock):
    """Writes data in random pieces, down to single bytes."""
    with wlock:
        at = 0
        while at < len(data):
            n = random.choice([1, 1, 2, 3, 7, 20, 100, 1000, 4000])
            sock.sendall(data[at:at + n])
            at += n
            if random.random() < 0.05:
                time.sleep(0.001)


def frame(tag, dtype, rw, action, cid, session, numdesc, payload):
    hdr = struct.pack(">HBBBBHIHH", tag, dtype, rw, action, 0, cid, session, numdesc, len(payload))
    return struct.pack(">BBH", 0x03, 0x00, 20 + len(payload)) + hdr + payload


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_packets(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, i)
        i += 4
        out.append(data[i:i + n])
        i += n
    return out


class Ffmpeg:
    """ffmpeg sending RTP to a UDP socket of ours; packets come out of get()."""

    def __init__(self, kind):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        port = self.sock.getsockname()[1]
        if kind == "audio":
            args = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-c:a", "pcm_mulaw", "-ar", "8000",
                    "-ac", "1"]
        else:
            # Seven bars at full level: the first seven of pal100bars.
            args = ["-f", "lavfi", "-i", "pal100bars=size=320x240:rate=25", "-vf", "crop=iw*7/8:ih:0:0,scale=320:240",
                    "-c:v", "libx264", "-profile:v",
                    "baseline", "-tune", "zerolatency", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"]
        self.proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re"] + args +
                                     ["-f", "rtp", "-pkt_size", "1400", "rtp://127.0.0.1:%d" % port],
                                     stdin=subprocess.DEVNULL)

    def get(self):
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.sock.close()


class Session:
    """One media session: the sources and where packets go."""

    def __init__(self, sid, coder, line, video_desc, audio_desc):
        self.sid, self.coder, self.line = sid, coder, line
        self.video_desc, self.audio_desc = video_desc, audio_desc
        self.stop = threading.Event()


SESSIONS = {}


def media_loop(session, medium, send):
    """Calls send(packet) for each media packet until the session stops."""
    time.sleep(SCRIPT.get("media_delay_ms", 300) / 1000.0)
    count = 0
    pt = SCRIPT.get("pt") if medium == 1 else None

    def retype(p):
        if pt is None or len(p) < 2:
            return p
        return p[:1] + bytes([(p[1] & 0x80) | pt]) + p[2:]
    if medium == 2 or SCRIPT.get("live"):
        src = Ffmpeg("audio" if medium == 2 else "video")
        try:
            while not session.stop.is_set():
                p = src.get()
                if p and send(retype(p)):
                    count += 1
        except (OSError, EOFError):
            pass
        finally:
            src.close()
        log(ev="media_end", medium=medium, packets=count)
        return
    packets = read_packets(SCRIPT["video"])
    seq_off, ts_off, prev_ts = 0, 0, None
    first_ts = struct.unpack_from(">I", packets[0], 4)[0]
    span = (struct.unpack_from(">I", packets[-1], 4)[0] - first_ts) & 0xFFFFFFFF
    try:
        while not session.stop.is_set():
            for inj in SCRIPT.get("inject", []):
                if inj == "pt97":
                    send(bytes([0x80, 97]) + bytes(10) + b"junk")
                elif inj == "short":
                    send(b"\x80\x60\x00\x01shrt")
            for p in packets:
                if session.stop.is_set():
                    break
                seq, ts = struct.unpack_from(">HI", p, 2)
                ts = (ts + ts_off) & 0xFFFFFFFF
                q = bytearray(p)
                struct.pack_into(">HI", q, 2, (seq + seq_off) & 0xFFFF, ts)
                if SCRIPT.get("pace", True) and prev_ts is not None and ts != prev_ts:
                    time.sleep(min(((ts - prev_ts) & 0xFFFFFFFF) / 90000.0, 0.1))
                prev_ts = ts
                if not send(retype(bytes(q))):
                    raise OSError
                count += 1
            seq_off += len(packets)
            ts_off += span + 3600
    except (OSError, EOFError):
        pass
    log(ev="media_end", medium=medium, packets=count)


def udp_media(session, medium, desc):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mc = SCRIPT.get("multicast")
    if mc:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        sock.bind((mc.get("source", "127.0.0.1"), 0))
        dest = (mc["group"], mc["port"] + (2 if medium == 2 else 0))
    else:
        dest = ("127.0.0.1", desc["port"])

    def send(p):
        sock.sendto(p, dest)
        return True
    media_loop(session, medium, send)
    sock.close()


def parse_entry(e):
    return {"medium": e[1], "transport": e[8], "flag": e[9], "port": struct.unpack_from(">H", e, 10)[0],
            "address": ".".join(str(b) for b in e[12:16]), "coder": e[16], "line": e[17],
            "coding": struct.unpack_from(">H", e, 24)[0], "c26": struct.unpack_from(">H", e, 26)[0],
            "c30": struct.unpack_from(">H", e, 30)[0]}


def reply_entries(entries):
    out = b""
    mc = SCRIPT.get("multicast")
    for en in entries:
        e = bytearray(32)
        e[1] = en["medium"]
        e[2] = SCRIPT.get("video_status", 1) if en["medium"] == 1 else 1
        if mc:
            struct.pack_into(">H", e, 10, mc["port"] + (2 if en["medium"] == 2 else 0))
            e[12:16] = bytes(int(x) for x in mc["group"].split("."))
        else:
            struct.pack_into(">H", e, 10, 0)
        if en["medium"] == 1:
            e[16] = SCRIPT.get("reply_coder", en["coder"])
            e[27] = SCRIPT.get("resolution", 8)
        out += bytes(e)
    # An entry of medium 3 is skipped by the reader.
    e3 = bytearray(32)
    e3[1] = 3
    return bytes(e3) + out


def rcp_connection(conn, first):
    wlock = threading.Lock()
    cid = random.randint(1, 0xFFFE)
    renew_answer = threading.Event()
    pending = b""
    sessions = []

    def send(tag, dtype, rw, action, session, payload, numdesc=1):
        split_send(conn, frame(tag, dtype, rw, action, cid, session, numdesc, payload), wlock)

    def reply_to(h, payload, action=1):
        send(h["tag"], h["dtype"], h["rw"], action, h["session"], payload, h["numdesc"])

    def handle(h, payload):
        tag = h["tag"]
        if tag == 0xFF00 and h["rw"] == 0x31:
            n = payload[5]
            cred = payload[10:10 + n].decode("latin-1")
            want = "+%s:%s+" % (SCRIPT.get("user", ""), SCRIPT.get("password", ""))
            ok = "user" not in SCRIPT or cred == want
            log(ev="register", credential=cred, length=n, head=list(payload[:10]), ok=ok)
            reply_to(h, bytes([1 if ok else 0, 0, cid >> 8, cid & 0xFF]) + bytes(4))
        elif tag == 0xFF00:
            log(ev="renew_answer", rw=h["rw"], cid=h["cid"])
            renew_answer.set()
        elif tag == 0xFF01:
            log(ev="unregister", cid=h["cid"])
        elif tag == 0xFF0C:
            entries = [parse_entry(payload[i:i + 32]) for i in range(0, len(payload) - 31, 32)]
            log(ev="connect", entries=entries, cid=h["cid"])
            reply_to(h, reply_entries(entries))
            sid = random.randint(1, 0xFFFFFFF0)
            video = entries[0]
            audio = entries[1] if len(entries) > 1 else None
            s = Session(sid, video["coder"], video["line"], video, audio)
            SESSIONS[sid] = s
            sessions.append(s)
            if not SCRIPT.get("no_session"):
                send(0xFFCC, 0, 0x30, 2, sid, bytes(16))
            if video["transport"] == 1 and not SCRIPT.get("no_media"):
                threading.Thread(target=udp_media, args=(s, 1, video), daemon=True).start()
                if audio and SCRIPT.get("audio"):
                    threading.Thread(target=udp_media, args=(s, 2, audio), daemon=True).start()
        elif tag == 0xFF0D:
            log(ev="disconnect", session=h["session"])
            s = SESSIONS.get(h["session"])
            if s:
                s.stop.set()
        elif tag == 0xFFC2:
            log(ev="keepalive", session=h["session"], rw=h["rw"], dtype=h["dtype"])
            if not SCRIPT.get("no_keepalive_reply"):
                reply_to(h, b"")
        elif tag == 0x0A01:
            log(ev="request", tag=tag, length=len(payload))
            a, b = len(payload) // 3, 2 * len(payload) // 3
            for part, action in ((payload[:a], 0x81), (payload[a:b], 0x81), (payload[b:], 0x01)):
                reply_to(h, part, action)
        elif tag == 0x0A02:
            log(ev="request", tag=tag)

            def renew():
                send(0xFF03, 0, 0x30, 2, 0, b"")
                got = renew_answer.wait(3)
                log(ev="renew_waited", answered=got)
                reply_to(h, b"renewed" if got else b"late")
            threading.Thread(target=renew, daemon=True).start()
        elif tag == 0x0A03:
            log(ev="request", tag=tag)
        elif tag == 0x0A04:
            log(ev="request", tag=tag)
            split_send(conn, b"\x03\x00\x00\x00", wlock)
            split_send(conn, b"\x03\x00\x00\x05X", wlock)
            bad = bytearray(frame(0x0A04, 0, 0x30, 1, cid, 0, 1, b"abcd"))
            struct.pack_into(">H", bad, 18, 400)
            split_send(conn, bytes(bad), wlock)
            send(0x0999, 0, 0x30, 1, 0, b"other")
            send(0x0C00, 0, 0x30, 2, 0, b"note")
            reply_to(h, b"clean")
        elif tag == 0x0A05:
            log(ev="request", tag=tag)
            total, at = (1 << 20) + 65536, 0
            while at < total:
                n = min(60000, total - at)
                at += n
                reply_to(h, bytes(n), 0x81 if at < total else 0x01)
        elif tag == 0x0A06:
            log(ev="request", tag=tag)

            def late():
                time.sleep(1.5)
                reply_to(h, b"late")
            threading.Thread(target=late, daemon=True).start()
        else:
            log(ev="request", tag=tag, length=len(payload))
            reply_to(h, payload)

    try:
        buf = first
        while True:
            while len(buf) < 4:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                buf += chunk
            n = struct.unpack_from(">H", buf, 2)[0]
            while len(buf) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                buf += chunk
            f, buf = buf[:n], buf[n:]
            tag, dtype, rw, action, _r, fcid, session, numdesc, plen = struct.unpack_from(">HBBBBHIHH", f, 4)
            h = {"tag": tag, "dtype": dtype, "rw": rw, "action": action, "cid": fcid, "session": session,
                 "numdesc": numdesc, "marker": f[0]}
            handle(h, f[20:20 + plen])
    except (EOFError, OSError):
        pass
    for s in sessions:
        s.stop.set()
    log(ev="tunnel_closed")


def media_tunnel(conn, path):
    parts = path.split("media_tunnel/")[1].split("/")
    sid, medium, _one, line, coder = int(parts[0], 16), int(parts[1], 16), parts[2], int(parts[3], 16), int(parts[4], 16)
    log(ev="media_tunnel", session=sid, medium=medium, line=line, coder=coder, path=path)
    s = SESSIONS.get(sid)
    if not s:
        conn.close()
        return
    wlock = threading.Lock()

    def send(p):
        split_send(conn, struct.pack(">BBH", 0x24, medium, len(p) + 4) + p, wlock)
        return True
    media_loop(s, medium, send)
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
    except OSError:
        return
    head, rest = buf.split(b"\r\n\r\n", 1)
    line = head.split(b"\r\n")[0].decode("latin-1")
    log(ev="http", line=line)
    words = line.split(" ")
    path = words[1] if len(words) > 1 else ""
    if "media_tunnel/" in path:
        media_tunnel(conn, path)
    elif "rcp_tunnel" in path:
        rcp_connection(conn, rest)
    conn.close()


def main():
    global LOGF, SCRIPT
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script")
    ap.add_argument("--log")
    a = ap.parse_args()
    if a.script:
        SCRIPT = json.load(open(a.script))
    if a.log:
        LOGF = open(a.log, "a")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(16)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
