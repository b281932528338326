#!/usr/bin/python3
"""A relay host for the relay stream tests.

GET /dispatcher.cgi?<Base64 record>[&forcecodec=...][&audio=0]: the record
is "url\\nuser\\npassword\\nbrand\\nproxy\\0digit". When the URL is another
relay host's dispatcher URL the request is forwarded there and its answer
passed through unchanged; otherwise the URL is the camera's multipart JPEG
stream (fetched with the record's credentials, Basic or Digest), re-sent as
one multipart stream of text, image and audio parts (each picture with an
"x-cvn-timestamp" and, when audio is asked for, a 160-byte G.711 block
after it), written in pieces of odd sizes. Each request is logged as one
JSON line to --log.
"""
import base64
import os
import socket
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stubkit  # noqa: E402

ap = stubkit.arguments(__doc__)
ap.add_argument("--audio-type", default="g711")
ap.add_argument("--not-multipart", action="store_true")
args = ap.parse_args()
BOUNDARY = b"relaybnd"


def log(entry):
    stubkit.log(args.log, entry)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    line = data.split(b"\r\n", 1)[0].decode()
    return line.split(" ")[1]


def camera_parts(url, user, password):
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, user, password)
    opener = urllib.request.build_opener(urllib.request.HTTPBasicAuthHandler(mgr),
                                         urllib.request.HTTPDigestAuthHandler(mgr))
    resp = opener.open(url, timeout=10)
    ctype = resp.headers.get("Content-Type", "")
    boundary = ctype.split("=", 1)[1].strip().strip('"').encode()
    if not boundary.startswith(b"--"):
        boundary = b"--" + boundary
    buf = b""
    while True:
        chunk = resp.read1(65536)
        if not chunk:
            break
        buf += chunk
        while True:
            a = buf.find(boundary)
            if a < 0:
                break
            b = buf.find(boundary, a + len(boundary))
            if b < 0:
                buf = buf[a:]
                break
            part = buf[a + len(boundary):b]
            buf = buf[b:]
            h = part.find(b"\r\n\r\n")
            if h >= 0:
                body = part[h + 4:]
                if body.endswith(b"\r\n"):
                    body = body[:-2]
                if body:
                    yield body


def serve(conn):
    path = read_request(conn)
    if path is None:
        return
    query = path.split("?", 1)[1] if "?" in path else ""
    encoded = query.split("&", 1)[0]
    extra = query[len(encoded):]
    record = base64.b64decode(encoded) if encoded else b""
    fields = record.split(b"\n", 4)
    if len(fields) < 5 or b"\0" not in fields[4]:
        conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
        log({"error": "bad record", "path": path})
        return
    url, user, password, brand = (f.decode() for f in fields[:4])
    proxy, digit = fields[4].split(b"\0", 1)
    audio = digit == b"1" and "audio=0" not in extra
    log({"url": url, "user": user, "password": password, "brand": brand, "proxy": proxy.decode(),
         "audio": digit.decode(), "extra": extra})
    if args.not_multipart:
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n")
        while True:
            conn.sendall(b"<html>" + b"x" * 65536)
    if "/dispatcher.cgi?" in url:
        u = urllib.parse.urlsplit(url.replace("rhttp://", "http://", 1))
        up = socket.create_connection((u.hostname, u.port or 80), timeout=10)
        up.sendall(("GET %s?%s HTTP/1.0\r\nHost: %s\r\n\r\n" % (u.path, u.query, u.netloc)).encode())
        while True:
            chunk = up.recv(65536)
            if not chunk:
                break
            conn.sendall(chunk)
        return
    w = stubkit.VaryingWriter(conn)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=" + BOUNDARY +
                 b"\r\nx-cvn-channels: video=jpeg;audio=" + args.audio_type.encode() + b"\r\n\r\n")
    w.write(b"--" + BOUNDARY + b"\r\nContent-Type: text/plain\r\n\r\nvideo=jpeg audio=" +
            args.audio_type.encode() + b"\r\n")
    stamp = 1000
    for picture in camera_parts(url, user, password):
        w.write(b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\nx-cvn-timestamp: %d\r\n"
                b"Content-Length: %d\r\n\r\n" % (stamp, len(picture)) + picture + b"\r\n")
        if audio:
            w.write(b"--" + BOUNDARY + b"\r\nContent-Type: audio/basic\r\nx-cvn-timestamp: %d\r\n\r\n" % stamp +
                    bytes([0xFF, 0x7F] * 80) + b"\r\n")
        stamp += 40
    w.write(b"--" + BOUNDARY + b"--\r\n")


stubkit.serve_tcp(args.port, serve, nodelay=False, port_file=args.port_file)
