#!/usr/bin/env python3
"""Raw PCM audio source: sends the bytes of a PCM file as plain UDP datagrams
to 127.0.0.1:PORT, in datagrams of changing sizes from a single byte up to
8192 bytes. With --oversize one datagram of 8193 bytes follows the file."""
import argparse
import socket
import time

SIZES = [1, 2, 3, 160, 8192, 1000, 1, 320, 4096, 7, 8192, 640]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("file")
    ap.add_argument("--oversize", action="store_true")
    args = ap.parse_args()
    data = open(args.file, "rb").read()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    at, i = 0, 0
    while at < len(data):
        n = SIZES[i % len(SIZES)]
        sock.sendto(data[at:at + n], ("127.0.0.1", args.port))
        at += n
        i += 1
        time.sleep(0.001)
    if args.oversize:
        time.sleep(0.05)
        sock.sendto(b"\0" * 8193, ("127.0.0.1", args.port))


if __name__ == "__main__":
    main()
