#!/usr/bin/env python3
"""Talk-back sink: the camera side of an HTTP audio upload.

Accepts POST requests whose body is a stream of audio bytes and appends
each connection's body to <out>.<n> (n counts requests from 1). Logs
one JSON line per request (method, target, content type, the Basic user
name when one was sent) and one when the body ends.

Modes:
  accept  read every body until the client closes
  refuse  answer 503 and close at once (a camera that refuses talk-back)
  stall   read the head, then read nothing for --stall seconds, then the rest
"""
import base64
import threading
import time

import stubkit

_count_lock = threading.Lock()
_count = [0]


def basic_user(value):
    if not value.lower().startswith("basic "):
        return None
    try:
        text = base64.b64decode(value[6:].strip()).decode("utf-8")
    except ValueError:
        return "(undecodable)"
    user, _, password = text.partition(":")
    return {"user": user, "password": password}


def main():
    ap = stubkit.arguments(__doc__)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", choices=("accept", "refuse", "stall"), default="accept")
    ap.add_argument("--stall", type=float, default=2.0)
    args = ap.parse_args()

    def handler(conn):
        f = conn.makefile("rb")
        method, target, headers = stubkit.read_http_head(f)
        if method is None:
            return  # a probe of the port (or a client that sent nothing)
        with _count_lock:
            _count[0] += 1
            n = _count[0]
        entry = {"event": "request", "n": n, "time": time.time(), "method": method, "target": target,
                 "type": headers.get("content-type"), "length": headers.get("content-length")}
        if "authorization" in headers:
            entry["auth"] = basic_user(headers["authorization"])
        stubkit.log(args.log, entry)
        if args.mode == "refuse":
            stubkit.send(conn, b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", args.piece)
            return
        if args.mode == "stall":
            time.sleep(args.stall)
            stubkit.log(args.log, {"event": "reading", "n": n, "time": time.time()})
        total = 0
        with open("%s.%d" % (args.out, n), "ab") as out:
            while True:
                data = f.read1(65536)
                if not data:
                    break
                out.write(data)
                out.flush()
                total += len(data)
        stubkit.log(args.log, {"event": "end", "n": n, "time": time.time(), "bytes": total})

    stubkit.serve_tcp(args.port, handler, port_file=args.port_file)


if __name__ == "__main__":
    main()
