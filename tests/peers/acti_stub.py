#!/usr/bin/python3
"""ACTi camera stand-in for the ACTi TCP stream tests.

Reads the 128-byte login record (user name at 0, camera index little-endian
at 60, password at 64, each field NUL-terminated), logs it to --log as one
JSON object per line, answers 128 bytes whose first byte is 0 when user and
password match (1 otherwise), then sends the file given with --stream as
the raw bitstream, every write split into --piece bytes (1 = byte by byte),
and keeps the connection open until the client leaves.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stubkit  # noqa: E402

ap = stubkit.arguments(__doc__)
ap.add_argument("--stream", required=True)
ap.add_argument("--user", default="admin")
ap.add_argument("--password", default="123456")
ap.add_argument("--short-reply", action="store_true")
args = ap.parse_args()
stream = open(args.stream, "rb").read()


def send(conn, data):
    stubkit.send(conn, data, args.piece)


def field(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def serve(conn):
    rec = stubkit.recv_exact(conn, 128)
    if rec is None:
        return
    user, password = field(rec[0:60]), field(rec[64:128])
    camera = struct.unpack("<i", rec[60:64])[0]
    stubkit.log(args.log, {"user": user, "password": password, "camera": camera,
                           "user_nul": rec[0:60].find(b"\0"), "password_nul": rec[64:128].find(b"\0")})
    ok = user == args.user and password == args.password
    reply = bytes([0 if ok else 1]) + bytes(127)
    if args.short_reply:
        send(conn, reply[:100])
        conn.close()
        return
    send(conn, reply)
    if not ok:
        return
    send(conn, stream)
    while conn.recv(4096):
        pass


stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
