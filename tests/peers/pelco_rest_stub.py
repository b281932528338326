#!/usr/bin/python3
"""Pelco camera stand-in for the Pelco REST streamer: the HTTP API
"api/videoOutput.php" (connect, refreshSession, disconnect) and
"api/streamControl.php" (play), HTTP/1.0 with Keep-Alive, every write split
into --piece bytes. The connect answer names the RTP transport
(rtp://--rtp-host:--rtp-port), a session and, unless --refresh is
negative, a refresh interval of --refresh seconds. After play the --stream
file goes to the transport as MPEG-4 RTP (rtp_mpeg4.py), looped until the
session is disconnected. Every request is logged as one JSON line.
"""
import threading

import rtp_mpeg4
import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--stream", required=True)
ap.add_argument("--rtp-host", default="127.0.0.1")
ap.add_argument("--rtp-port", type=int, required=True)
ap.add_argument("--refresh", type=int, default=60)
ap.add_argument("--session", default="6d1f5a7c-2b44-4c9e-9a51-0c3e8f1d2a77")
ap.add_argument("--play-status", type=int, default=200)
ap.add_argument("--connect-body", default=None, help="answer connect with this body instead")
args = ap.parse_args()
stream = open(args.stream, "rb").read()

sessions = {}  # id -> threading.Event that stops its media
lock = threading.Lock()


def connect_body():
    if args.connect_body is not None:
        return args.connect_body.encode()
    lines = ["Array", "(",
             "    [transportURL] => rtp://%s:%d" % (args.rtp_host, args.rtp_port),
             "    [sessionId] => uuid:%s" % args.session]
    if args.refresh >= 0:
        lines.append("    [refreshInterval] => %d" % args.refresh)
    lines.append(")")
    return ("\n".join(lines) + "\n").encode()


def answer(conn, status, body=b"", keep=False):
    head = "HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\nContent-length: %d\r\n" % (
        status, "OK" if status == 200 else "Error", len(body))
    if keep:
        head += "Connection: Keep-Alive\r\n"
    stubkit.send(conn, head.encode() + b"\r\n" + body, args.piece)


def play(session):
    stop = threading.Event()
    with lock:
        old = sessions.get(session)
        if old:
            old.set()
        sessions[session] = stop
    threading.Thread(target=rtp_mpeg4.send_stream, daemon=True,
                     args=(stream, args.rtp_host, args.rtp_port),
                     kwargs={"loop": True, "stop": stop.is_set}).start()


def handle(conn):
    for method, target, headers, _ in stubkit.http_requests(conn):
        path, q = stubkit.split_target(target)
        user, password = stubkit.basic_credentials(headers)
        user = user + ":" + password if user or password else ""
        entry = {"method": method, "path": path, "query": q, "host": headers.get("host", ""),
                 "connection": headers.get("connection", ""), "auth": user}
        stubkit.log(args.log, entry)
        keep = headers.get("connection", "").lower() == "keep-alive"
        action = q.get("action", "")
        session = q.get("sessionId", "")
        if path.endswith("/api/videoOutput.php") and action == "connect":
            answer(conn, 200, connect_body(), keep)
        elif path.endswith("/api/streamControl.php") and action == "play":
            if args.play_status == 200 and session == "uuid:" + args.session:
                play(session)
                answer(conn, 200, b"", keep)
            else:
                answer(conn, args.play_status if args.play_status != 200 else 404, b"", keep)
        elif path.endswith("/api/videoOutput.php") and action in ("refreshSession", "disconnect"):
            if action == "disconnect":
                with lock:
                    stop = sessions.pop(session, None)
                if stop:
                    stop.set()
            answer(conn, 200, b"", keep)
        else:
            answer(conn, 404, b"", keep)
        if not keep:
            return


stubkit.serve_tcp(args.port, handle, port_file=args.port_file)
