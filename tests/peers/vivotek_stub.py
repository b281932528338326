#!/usr/bin/python3
"""Vivotek camera stand-in speaking VCM/1.0 over its three-connection HTTP
tunnel, for the Vivotek streamer tests.

GET /cgi-bin/control.cgi (x-sessioncookie) answers 200 with an SID header
and then carries the camera's messages (16-bit length, text ending CR LF);
POST /cgi-bin/control.cgi with the same cookie carries the client's
messages (16-bit length, Base64 of a VCM/1.0 request), each logged to --log
as one JSON object (command, headers). GET /cgi-bin/downstream.cgi?SID=...
answers 200 and, after START_STREAM, carries the file given with --stream
in media packets (5-byte header: length, two bytes, type) of at most
--chunk bytes of media; packets alternate between type 0x21 with a media
header of 28 bytes and type 0x22 without one. Every write is split into
--piece bytes. --fail-start answers START_STREAM with 500; --bad-packet
sends one packet whose payload is shorter than its media header.
"""
import base64
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stubkit  # noqa: E402

ap = stubkit.arguments(__doc__)
ap.add_argument("--stream", required=True)
ap.add_argument("--chunk", type=int, default=3000)
ap.add_argument("--fail-start", action="store_true")
ap.add_argument("--bad-packet", action="store_true")
args = ap.parse_args()
stream = open(args.stream, "rb").read()
SID = 4711
SESSION = 77
lock = threading.Lock()
state = {"control": None, "data": None, "started": threading.Event(), "data_ready": threading.Event()}


def send(conn, data):
    stubkit.send(conn, data, args.piece)


def message(conn, text):
    body = text.encode() + b"\r\n"
    with lock:
        send(conn, len(body).to_bytes(2, "big") + body)


def log(obj):
    stubkit.log(args.log, obj)


def recv_exact(f, n):
    data = f.read(n)
    return data if data is not None and len(data) == n else None


def client_messages(f):
    while True:
        n = recv_exact(f, 2)
        if n is None:
            return
        text = base64.b64decode(recv_exact(f, int.from_bytes(n, "big"))).decode()
        lines = text.split("\r\n")
        command = lines[0]
        headers = {}
        for l in lines[1:]:
            if ": " in l:
                k, v = l.split(": ", 1)
                headers[k] = v
        log({"command": command, "headers": headers})
        word = command.split(" ")[0]
        control = state["control"]
        if word == "SETUP":
            message(control, "REPLY VCM/1.0 200 OK\r\nCSeq: %s" % headers.get("CSeq", ""))
        elif word == "START_STREAM":
            if args.fail_start:
                message(control, "REPLY VCM/1.0 500 Failed")
            else:
                message(control, "REPLY VCM/1.0 200 OK\r\nSession: %d" % SESSION)
                state["started"].set()


def media(conn):
    state["started"].wait()
    i = 0
    toggle = 0
    if args.bad_packet:
        payload = bytes(12)
        with lock:
            send(conn, (5 + len(payload)).to_bytes(2, "big") + b"\0\0\x21" + payload)
        return
    while i < len(stream):
        part = stream[i:i + args.chunk]
        i += len(part)
        if toggle == 0:
            mh = bytearray(28)
            mh[19] = 2
            payload, kind = bytes(mh) + part, 0x21
        else:
            payload, kind = part, 0x22
        toggle ^= 1
        with lock:
            send(conn, (5 + len(payload)).to_bytes(2, "big") + b"\0\0" + bytes([kind]) + payload)


def serve(conn):
    f = conn.makefile("rb")
    try:
        method, path, headers = stubkit.read_http_head(f)
        if method is None:
            return
        log({"method": method, "path": path, "headers": headers})
        if method == "GET" and path == "/cgi-bin/control.cgi":
            state["control"] = conn
            with lock:
                send(conn, b"HTTP/1.0 200 OK\r\nSID: %d\r\nContent-Type: application/x-vvtk-tunnelled\r\n\r\n" % SID)
            while conn.recv(4096):
                pass
        elif method == "POST" and path == "/cgi-bin/control.cgi":
            message(state["control"], "OPEN VCM/1.0")
            client_messages(f)
        elif method == "GET" and path.startswith("/cgi-bin/downstream.cgi?SID=%d" % SID):
            with lock:
                send(conn, b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            message(state["control"], "REPLY VCM/1.0 200 OK\r\nSession: %d" % SESSION)
            media(conn)
            while conn.recv(4096):
                pass
        else:
            send(conn, b"HTTP/1.0 404 Not Found\r\n\r\n")
    finally:
        f.close()


stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
