#!/usr/bin/python3
"""Pelco camera stand-in for the single-picture streamer tests.

POST /content/login.php answers 302 with a token and a session cookie (or
404 with --no-login); GET /jpeg answers the picture given with --picture,
chunked (--chunk N bytes per chunk) or with a Content-Length, on a kept-alive
HTTP/1.1 connection. Every write is split into --piece bytes so that size
lines, chunk data and CRLFs arrive at every offset. Requests go to --log as
one JSON object per line (method, path, headers, body).
"""
import argparse
import json
import socket
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--picture", required=True)
ap.add_argument("--chunk", type=int, default=0)
ap.add_argument("--piece", type=int, default=0)
ap.add_argument("--no-login", action="store_true")
ap.add_argument("--oversized-chunk", action="store_true")
ap.add_argument("--log", required=True)
args = ap.parse_args()
picture = open(args.picture, "rb").read()
log_lock = threading.Lock()


def send(conn, data):
    if args.piece <= 0:
        conn.sendall(data)
        return
    for i in range(0, len(data), args.piece):
        conn.sendall(data[i:i + args.piece])


def read_request(f):
    line = f.readline()
    if not line:
        return None
    method, path, _ = line.decode().split(" ", 2)
    headers = {}
    while True:
        h = f.readline().decode()
        if h in ("\r\n", "\n", ""):
            break
        k, v = h.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    body = f.read(int(headers.get("content-length", "0"))).decode()
    return {"method": method, "path": path, "headers": headers, "body": body}


def serve(conn):
    f = conn.makefile("rb")
    while True:
        req = read_request(f)
        if req is None:
            break
        with log_lock, open(args.log, "a") as lf:
            lf.write(json.dumps(req) + "\n")
        if req["method"] == "POST":
            if args.no_login:
                send(conn, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            else:
                send(conn, b"HTTP/1.1 302 Found\r\nLocation: /\r\n"
                           b"Set-Cookie: authos-token=tok123; path=/\r\n"
                           b"Set-Cookie: PHPSESSID=sess456; path=/\r\nContent-Length: 0\r\n\r\n")
            continue
        if args.chunk > 0 or args.oversized_chunk:
            out = b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
            if args.oversized_chunk:
                out += b"%x\r\n" % (200000) + b"x" * 200000 + b"\r\n"
            else:
                for i in range(0, len(picture), args.chunk):
                    c = picture[i:i + args.chunk]
                    out += b"%x\r\n" % len(c) + c + b"\r\n"
            out += b"0\r\n\r\n"
        else:
            out = b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(picture) + picture
        try:
            send(conn, out)
        except OSError:
            break
    conn.close()


s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", args.port))
s.listen(8)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
