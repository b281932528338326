#!/usr/bin/python3
"""HTTP camera stand-in for the multipart and single-picture JPEG streamers,
for what a web server does not do on request: a 401 with any list of
challenges (Bearer, Basic, Digest with MD5 or SHA-256, several at once),
answers with other statuses than 200, a channel-list header, a response
header dripped a byte at a time, and no answer at all. Every write is split in a cycle of piece
sizes down to single bytes.

    python3 tests/peers/http_camera.py --port 0 --port-file F --log FILE --script S.json

Paths:
    /mjpeg...   a multipart/x-mixed-replace stream of the picture, one part
                every 20 ms, until the client leaves
    /audio...   audio bytes ("A" repeated) every 20 ms, until the client leaves
    any other   the picture, one per request (HTTP/1.1, the connection kept)

Script (JSON object, every key optional):
    "challenges":   WWW-Authenticate values of a 401, one header each; with
                    them a request needs valid credentials in one of the
                    offered schemes (Basic, or Digest with realm "cam", the
                    nonce, and the algorithm the client names)
    "user", "password": the credentials taken (default "u", "secret")
    "nonce":        the Digest nonce (default "n1")
    "statuses":     the statuses of the first picture requests, in order
                    (a short text body each; 302 with a Location); later
                    requests get the picture
    "picture_size": bytes between the picture's FF D8 and FF D9 (default 3000)
    "content_type": Content-Type of the multipart stream
                    (default "multipart/x-mixed-replace;boundary=cvnb")
    "channels":     value of an x-cvn-channels header on /mjpeg answers
    "chunked":      chunk size: pictures and streams are sent with
                    Transfer-Encoding: chunked in chunks of this many bytes
    "drip":         seconds between the bytes of every response header
    "silent":       true: read the requests, answer none (until the client
                    leaves)

Log (--log FILE): one JSON object per request: {"t": ms since start,
"conn": connection number, "method", "path", "authorization": value or ""}.
"""
import base64
import json
import threading
import time

import stubkit

START = time.monotonic()
ARGS = None
SCRIPT = {}
_count_lock = threading.Lock()
_counts = {"conn": 0, "picture": 0}


def count(name):
    with _count_lock:
        _counts[name] += 1
        return _counts[name]


def picture():
    n = SCRIPT.get("picture_size", 3000)
    return b"\xff\xd8" + bytes((i * 7) % 251 for i in range(n)) + b"\xff\xd9"


def digest_ok(method, path, value):
    p = stubkit.auth_params(value)
    user, password = SCRIPT.get("user", "u"), SCRIPT.get("password", "secret")
    nonce = SCRIPT.get("nonce", "n1")
    if p.get("username") != user or p.get("realm") != "cam" or p.get("nonce") != nonce or p.get("uri") != path:
        return False
    want = stubkit.digest_expected(p.get("algorithm"), user, "cam", password, method, path, nonce, p)
    return want is not None and p.get("response") == want


def authorised(method, path, headers):
    offered = [c.split(" ", 1)[0].lower() for c in SCRIPT.get("challenges", [])]
    if not offered:
        return True
    value = headers.get("authorization", "")
    scheme = value.split(" ", 1)[0].lower()
    if scheme not in offered:
        return False
    if scheme == "basic":
        want = base64.b64encode(f"{SCRIPT.get('user', 'u')}:{SCRIPT.get('password', 'secret')}".encode()).decode()
        return value == "Basic " + want
    if scheme == "digest":
        return digest_ok(method, path, value)
    return False


def write_head(w, conn, head):
    drip = SCRIPT.get("drip")
    if not drip:
        w.write(head)
        return
    for i in range(len(head)):
        conn.sendall(head[i:i + 1])
        time.sleep(drip)


def chunks(data):
    """data in chunks of SCRIPT["chunked"] bytes (RFC 9112 section 7.1)."""
    n = SCRIPT["chunked"]
    return b"".join(b"%x\r\n" % len(data[i:i + n]) + data[i:i + n] + b"\r\n" for i in range(0, len(data), n))


def reply(w, conn, status, body, headers=()):
    if status == 200 and SCRIPT.get("chunked"):
        head = "HTTP/1.1 %d X\r\nTransfer-Encoding: chunked\r\n" % status
        body = chunks(body) + b"0\r\n\r\n"
    else:
        head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    write_head(w, conn, head.encode("latin-1"))
    w.write(body)


def stream(w, conn, content_type, headers, part):
    if SCRIPT.get("chunked"):
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: %s\r\n" % content_type
        part = chunks(part)
    else:
        head = "HTTP/1.0 200 OK\r\nContent-Type: %s\r\n" % content_type
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    write_head(w, conn, head.encode("latin-1"))
    while True:  # ends with an OSError once the client has gone
        w.write(part)
        time.sleep(0.02)


def handle(conn):
    n = count("conn")
    w = stubkit.VaryingWriter(conn)
    for method, target, headers, _body in stubkit.http_requests(conn):
        path, _query = stubkit.split_target(target)
        stubkit.log(ARGS.log, {"t": int((time.monotonic() - START) * 1000), "conn": n, "method": method,
                               "path": target, "authorization": headers.get("authorization", "")})
        if SCRIPT.get("silent"):
            continue
        if not authorised(method, target, headers):
            reply(w, conn, 401, b"no", [("WWW-Authenticate", c) for c in SCRIPT.get("challenges", [])])
            continue
        if path.startswith("/mjpeg"):
            extra = [("x-cvn-channels", SCRIPT["channels"])] if "channels" in SCRIPT else []
            pic = picture()
            part = b"--cvnb\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(pic) + pic + b"\r\n"
            stream(w, conn, SCRIPT.get("content_type", "multipart/x-mixed-replace;boundary=cvnb"), extra, part)
            return
        if path.startswith("/audio"):
            stream(w, conn, "audio/basic", [], b"A" * 160)
            return
        k = count("picture")
        statuses = SCRIPT.get("statuses", [])
        if k <= len(statuses):
            status = statuses[k - 1]
            extra = [("Location", "/elsewhere.jpg")] if status in (301, 302, 303, 307) else []
            reply(w, conn, status, b"status %d" % status, extra)
            continue
        reply(w, conn, 200, picture(), [("Content-Type", "image/jpeg")])


def main():
    global ARGS, SCRIPT
    ap = stubkit.arguments(__doc__)
    ap.add_argument("--script", default="")
    ARGS = ap.parse_args()
    if ARGS.script:
        with open(ARGS.script) as f:
            SCRIPT = json.load(f)
    stubkit.serve_tcp(ARGS.port, handle, port_file=ARGS.port_file)


if __name__ == "__main__":
    main()
