#!/usr/bin/python3
"""ACTi camera stand-in for the ACTi TCP stream tests.

Reads the 128-byte login record (user name at 0, camera index little-endian
at 60, password at 64, each field NUL-terminated), logs it to --log as one
JSON object per line, answers 128 bytes whose first byte is 0 when user and
password match (1 otherwise), then sends the file given with --stream as
the raw bitstream, every write split into --piece bytes (1 = byte by byte),
and keeps the connection open until the client leaves.
"""
import argparse
import json
import socket
import struct
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--stream", required=True)
ap.add_argument("--user", default="admin")
ap.add_argument("--password", default="123456")
ap.add_argument("--piece", type=int, default=0)
ap.add_argument("--short-reply", action="store_true")
ap.add_argument("--log", required=True)
args = ap.parse_args()
stream = open(args.stream, "rb").read()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def send(conn, data):
    step = args.piece if args.piece > 0 else len(data) or 1
    for i in range(0, len(data), step):
        conn.sendall(data[i:i + step])


def field(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def serve(conn):
    try:
        rec = recv_exact(conn, 128)
        if rec is None:
            return
        user, password = field(rec[0:60]), field(rec[64:128])
        camera = struct.unpack("<i", rec[60:64])[0]
        with open(args.log, "a") as lf:
            lf.write(json.dumps({"user": user, "password": password, "camera": camera,
                                 "user_nul": rec[0:60].find(b"\0"), "password_nul": rec[64:128].find(b"\0")}) + "\n")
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
    except OSError:
        pass
    finally:
        conn.close()


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", args.port))
srv.listen(4)
while True:
    c, _ = srv.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
