#!/usr/bin/python3
"""Pelco camera stand-in for the single-picture streamer tests.

POST /content/login.php answers 302 with a token and a session cookie (or
404 with --no-login); GET /jpeg answers the picture given with --picture,
chunked (--chunk N bytes per chunk) or with a Content-Length, on a kept-alive
HTTP/1.1 connection. Every write is split into --piece bytes so that size
lines, chunk data and CRLFs arrive at every offset. Requests go to --log as
one JSON object per line (method, path, headers, body).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stubkit  # noqa: E402

ap = stubkit.arguments(__doc__)
ap.add_argument("--picture", required=True)
ap.add_argument("--chunk", type=int, default=0)
ap.add_argument("--no-login", action="store_true")
ap.add_argument("--oversized-chunk", action="store_true")
args = ap.parse_args()
picture = open(args.picture, "rb").read()


def send(conn, data):
    stubkit.send(conn, data, args.piece)


def read_request(f):
    method, path, headers = stubkit.read_http_head(f)
    if method is None:
        return None
    body = f.read(int(headers.get("content-length", "0"))).decode()
    return {"method": method, "path": path, "headers": headers, "body": body}


def serve(conn):
    f = conn.makefile("rb")
    while True:
        req = read_request(f)
        if req is None:
            break
        stubkit.log(args.log, req)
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
        send(conn, out)


stubkit.serve_tcp(args.port, serve, nodelay=False, port_file=args.port_file)
