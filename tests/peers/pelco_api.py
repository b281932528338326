#!/usr/bin/python3
"""Pelco camera stand-in for the query component's Pelco back end: the HTTP
API scripts "api/positioningControl.php" and "api/lensControl.php" over
HTTP/1.1 with kept connections, every write split into --piece bytes.
getPosition answers rotation x 100, y 20 as PHP's print_r writes it (no
y with --no-tilt), getMag "Mag=3"; every other action "OK". With --user the
scripts want those Basic credentials (401 otherwise). --silent reads each
request and never answers. Every request is logged as one JSON line with
its connection's number.
"""
import itertools
import threading
import time

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--no-tilt", action="store_true")
ap.add_argument("--silent", action="store_true")
ap.add_argument("--user", default="")
ap.add_argument("--password", default="")
args = ap.parse_args()

connections = itertools.count(1)
count_lock = threading.Lock()


def answer(conn, status, body=b"", extra=""):
    head = "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n" % (
        status, "OK" if status == 200 else "Error", len(body), extra)
    stubkit.send(conn, head.encode() + body, args.piece)


def body_for(script, action):
    if script == "positioningControl.php" and action == "getPosition":
        lines = ["Array", "(", "    [x] => 100"]
        if not args.no_tilt:
            lines.append("    [y] => 20")
        lines += [")", ""]
        return "\n".join(lines).encode()
    if script == "lensControl.php" and action == "getMag":
        return b"Mag=3\n"
    return b"OK"


def handle(conn):
    with count_lock:
        number = next(connections)
    for method, target, headers, _ in stubkit.http_requests(conn):
        path, q = stubkit.split_target(target)
        user, password = stubkit.basic_credentials(headers)
        admitted = not args.user or (user, password) == (args.user, args.password)
        stubkit.log(args.log, {"conn": number, "method": method, "path": path, "query": q,
                               "user": user, "admitted": admitted})
        if args.silent:
            time.sleep(60)
            return
        script = path.rsplit("/", 1)[-1]
        if not admitted:
            answer(conn, 401, b"", 'WWW-Authenticate: Basic realm="Pelco"\r\n')
        elif path.startswith("/api/"):
            answer(conn, 200, body_for(script, q.get("action", "")))
        else:
            answer(conn, 404)
        if headers.get("connection", "").lower() == "close":
            return


stubkit.serve_tcp(args.port, handle, port_file=args.port_file)
