#!/usr/bin/python3
"""RCP+ device stand-in on 127.0.0.1: the HTTP tunnel ("GET .../rcp_tunnel"),
registration, client ids, replies in fragments, renewal requests (0xFF03)
sent by the device, media sessions (32-byte entries, session message
0xFFCC, keep-alive 0xFFC2, disconnect 0xFF0D) and media over the HTTP media
tunnel ("GET .../media_tunnel/SSSSSSSS/MM/01/LL/CC"), UDP unicast and UDP
multicast, and the command set of a Bosch device (model, MAC, snapshot,
inputs and outputs, alarms, date, PTZ format and transparent data,
intelligent distance, decoder source, video status). Every write on TCP is
split in a cycle of piece sizes, down to single bytes.

    python3 tests/peers/rcp_device.py --port PORT --log FILE [--script S.json]
        [--model TEXT] [--ptz-format N] [--short N] [--error]
        [--silent all|commands] [--reply-delay-ms N] [--report-changes]

Command-set options:
    --model TEXT        the model reply (default "F0002E01": a VG4 Auto Dome)
    --ptz-format N      the PTZ frame format byte (default 19, Pelco-D)
    --short N           every command-set reply cut to its first N bytes
    --error             every command-set request answered with an error
                        message (action 3, one error byte)
    --silent all        read everything, answer nothing (not even the
                        registration); "commands": register, answer no
                        command of the set
    --reply-delay-ms N  command-set replies sent N ms late
    --report-changes    before every command-set reply, a message (action 2)
                        of the same tag reporting a changed state (one byte
                        0xEE): a device telling of an input change while the
                        read of that input waits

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
                        "short" (an 8-byte datagram or frame), "big" (a
                        packet of 9000 payload bytes "B"), "foreign" (UDP:
                        a packet of payload "FOREIGN" sent from 127.0.0.2)

Test tags (requests with these tags get scripted answers):
    0x0A01 echo: the request payload back, in three fragments (0x81 0x81 0x01)
    0x0A02 the device first sends 0xFF03 and waits for the 0xFF00 answer
    0x0A03 no reply
    0x0A04 zero-length frame, 5-byte frame, a header announcing more payload
           than its frame, a reply to another tag and a message 0x0C00
           before the reply
    0x0A05 a reply of 1 MiB + 64 KiB in fragments
    0x0A06 the reply 1.5 s late
    0x0A07 a message (action 2) and a request (action 0) of the request's own
           tag, payloads "input changed" and "asks", before the reply "clean"

Log (--log FILE): one JSON object per line. Every command-set request is
logged as {"ev": "command", "tag": "01C1", "type": "00", "rw": "write",
"num": 2, "payload": "01"} (hex), before any answer.
"""
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stubkit  # noqa: E402

START = time.time()
SCRIPT = {}
OPTS = None


def log(**kw):
    kw["ms"] = int((time.time() - START) * 1000)
    if OPTS and OPTS.log:
        stubkit.log(OPTS.log, kw)


class Out:
    """One connection's writes: each frame whole under a lock, split in a
    cycle of piece sizes down to single bytes."""

    def __init__(self, sock):
        self.lock = threading.Lock()
        self.writer = stubkit.VaryingWriter(sock)

    def send(self, data):
        with self.lock:
            self.writer.write(data)


def split_send(_sock, data, out):
    out.send(data)


def frame(tag, dtype, rw, action, cid, session, numdesc, payload):
    hdr = struct.pack(">HBBBBHIHH", tag, dtype, rw, action, 0, cid, session, numdesc, len(payload))
    return struct.pack(">BBH", 0x03, 0x00, 20 + len(payload)) + hdr + payload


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


def media_loop(session, medium, send, foreign=None):
    """Calls send(packet) for each media packet until the session stops;
    foreign(packet) sends one from another address."""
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
                elif inj == "big":
                    send(bytes([0x80, 96]) + bytes(10) + b"B" * 9000)
                elif inj == "foreign" and foreign:
                    foreign(bytes([0x80, 96]) + bytes(10) + b"FOREIGN")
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
    other = None

    def foreign(p):
        nonlocal other
        if other is None:
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(("127.0.0.2", 0))
        other.sendto(p, dest)
    media_loop(session, medium, send, foreign)
    sock.close()
    if other is not None:
        other.close()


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

# The Bosch command set: what the device holds, shared by every connection.
BOSCH = {
    "date": [2015, 3, 2, 7, 5, 9],
    "outputs": {},
    "inputs": {1: 1},
    "alarms": {2: 1},
    "idistance": {},
    "decoder_mode": {},
}
BOSCH_LOCK = threading.Lock()
DATE_TAGS = [0x002A, 0x0029, 0x0028, 0x002D, 0x002C, 0x002B]
BOSCH_TAGS = {0x002E, 0x00BC, 0x099E, 0x01C1, 0x01C0, 0x01C3, 0x01C2, 0x01F1, 0xFFDD, 0x0600, 0x0604, 0x09A2,
              0xFFCC} | set(DATE_TAGS)
FRAGMENT = 60000


def snapshot(camera, size=70000):
    """A stand-in picture, larger than one frame carries."""
    return b"\xff\xd8" + bytes((i * 31 + camera) & 0xFF for i in range(size - 4)) + b"\xff\xd9"


def bosch_answer(tag, write, num, payload):
    """The payload of the device's reply to one command of the set."""
    with BOSCH_LOCK:
        if tag == 0x002E:
            return OPTS.model.encode("latin-1")
        if tag == 0x00BC:
            return bytes([0x00, 0x07, 0x5F, 0x12, 0x34, 0x56])
        if tag == 0x099E:
            return snapshot(num)
        if tag == 0x01C1:
            if write and payload:
                BOSCH["outputs"][num] = payload[0]
            return bytes([BOSCH["outputs"].get(num, 0)])
        if tag == 0x01C0:
            return bytes([BOSCH["inputs"].get(num, 0)])
        if tag == 0x01C3:
            return bytes([BOSCH["alarms"].get(num, 0)])
        if tag == 0x01C2:
            return bytes([1 if 1 <= num <= 4 else 0])
        if tag in DATE_TAGS:
            i = DATE_TAGS.index(tag)
            if write and len(payload) >= (2 if i == 0 else 1):
                BOSCH["date"][i] = struct.unpack_from(">H", payload)[0] if i == 0 else payload[0]
            v = BOSCH["date"][i]
            return struct.pack(">H", v) if i == 0 else bytes([v])
        if tag == 0x01F1:
            return bytes([OPTS.ptz_format & 0xFF])
        if tag == 0xFFDD:
            return b""
        if tag == 0x0600:
            return bytes([0, 0, 0, 0x10 + (num & 0x0F)])
        if tag == 0x0604:
            if write and len(payload) >= 4:
                BOSCH["idistance"][num] = payload[3]
            return bytes([0, 0, 0, BOSCH["idistance"].get(num, 0x20)])
        if tag == 0x09A2:
            if write and payload[:2] == b"\x00\x02":
                BOSCH["decoder_mode"][num] = 2
            elif write and payload[:2] == b"\x00\x01":
                BOSCH["decoder_mode"][num] = 1
            return bytes([0, BOSCH["decoder_mode"].get(num, 1)])
        if tag == 0xFFCC:
            return payload
    return b""


def bosch_command(h, payload, reply_to):
    write = h["rw"] == 0x31
    num = h["numdesc"]
    log(ev="command", tag="%04X" % h["tag"], type="%02X" % h["dtype"], rw="write" if write else "read", num=num,
        payload=payload.hex().upper())
    if OPTS.silent == "commands":
        return
    answer = bosch_answer(h["tag"], write, num, payload)
    if OPTS.short >= 0:
        answer = answer[:OPTS.short]

    def respond():
        if OPTS.report_changes:
            reply_to(h, b"\xee", 0x02)
        if OPTS.error:
            reply_to(h, b"\x02", 0x03)
            return
        # Large replies go out in fragments (action bit 7: more follow).
        parts = [answer[i:i + FRAGMENT] for i in range(0, len(answer), FRAGMENT)] or [b""]
        for k, part in enumerate(parts):
            reply_to(h, part, 0x81 if k + 1 < len(parts) else 0x01)
    if OPTS.reply_delay_ms > 0:
        def late():
            time.sleep(OPTS.reply_delay_ms / 1000.0)
            try:
                respond()
            except OSError:
                pass
        threading.Thread(target=late, daemon=True).start()
    else:
        respond()


def rcp_connection(conn, first):
    wlock = Out(conn)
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
        if OPTS.silent == "all":
            log(ev="unanswered", tag=tag)
            return
        if tag in BOSCH_TAGS:
            bosch_command(h, payload, reply_to)
            return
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
        elif tag == 0x0A07:
            log(ev="request", tag=tag)
            reply_to(h, b"input changed", 0x02)
            reply_to(h, b"asks", 0x00)
            reply_to(h, b"clean")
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
    wlock = Out(conn)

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
    global SCRIPT, OPTS
    ap = stubkit.arguments(__doc__)
    ap.add_argument("--script")
    ap.add_argument("--model", default="F0002E01")
    ap.add_argument("--ptz-format", type=int, default=19)
    ap.add_argument("--short", type=int, default=-1)
    ap.add_argument("--error", action="store_true")
    ap.add_argument("--report-changes", action="store_true")
    ap.add_argument("--silent", choices=["all", "commands"])
    ap.add_argument("--reply-delay-ms", type=int, default=0)
    OPTS = ap.parse_args()
    if OPTS.script:
        SCRIPT = json.load(open(OPTS.script))
    stubkit.serve_tcp(OPTS.port, serve, backlog=16, port_file=OPTS.port_file)


if __name__ == "__main__":
    main()
