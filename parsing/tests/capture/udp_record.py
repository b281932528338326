#!/usr/bin/env python3
"""Records RTP datagrams arriving on 127.0.0.1:PORT into a packet file.

Packet file: for each datagram a 32-bit little-endian length, then the
datagram. Recording ends IDLE seconds after the last datagram (or after
LIMIT seconds in all). Prints the port it bound when given port 0.
"""
import socket
import struct
import sys
import time


def main():
    port, out, idle, limit = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Senders burst whole frames at once; a large buffer keeps loopback lossless.
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE (root)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    s.bind(("127.0.0.1", port))
    print(s.getsockname()[1], flush=True)
    start = time.monotonic()
    last = None
    count = 0
    with open(out, "wb") as f:
        while True:
            now = time.monotonic()
            if now - start > limit or (last is not None and now - last > idle):
                break
            s.settimeout(0.2)
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            last = time.monotonic()
            f.write(struct.pack("<I", len(data)))
            f.write(data)
            count += 1
    print(count, file=sys.stderr)


if __name__ == "__main__":
    main()
