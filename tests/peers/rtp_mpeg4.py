#!/usr/bin/python3
"""MPEG-4 part 2 video as RTP over UDP (RFC 3016 section 3), the way the
Pelco cameras send it: one elementary stream cut into frames at each VOP,
the configuration headers travelling in front of the first VOP, each frame
in packets of at most --payload bytes with the marker bit on its last one,
a 90 kHz time stamp stepping one frame period per frame.

As a program it sends --stream to 127.0.0.1:--port once (or for ever with
--loop); pelco_rest_stub.py imports send_stream and the packet helpers.
With --runts a datagram too short for an RTP header follows every tenth
packet: a receiver must drop it and go on. With --foreign every fifth packet
is sent first from 127.0.0.2 with the same header and a payload of junk: a
receiver that took it would drop the camera's packet as a duplicate.
--payload sets the packets' payload size (default 1000).
"""
import ipaddress
import socket
import struct
import time

import stubkit


class Packetizer:
    def __init__(self, payload=1000, pt=96, ssrc=0x50454C43, rate=25):
        self.payload = payload
        self.pt = pt
        self.ssrc = ssrc
        self.seq = 0x1234
        self.ts = 0x10000
        self.step = 90000 // rate

    def packets(self, frame):
        out = []
        for at in range(0, len(frame), self.payload):
            piece = frame[at:at + self.payload]
            last = at + self.payload >= len(frame)
            head = struct.pack("!BBHII", 0x80, (0x80 if last else 0) | self.pt, self.seq & 0xFFFF,
                               self.ts & 0xFFFFFFFF, self.ssrc)
            self.seq += 1
            out.append(head + piece)
        self.ts += self.step
        return out


def send_stream(stream, host, port, loop=False, runts=False, rate=25, stop=None, foreign=False, payload=1000):
    """Sends the stream's frames paced at `rate` frames a second; with loop
    until stop() is true (never when stop is None)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if ipaddress.ip_address(host).is_multicast:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    other = None
    if foreign:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.2", 0))
    pk = Packetizer(payload=payload, rate=rate)
    sent = 0
    try:
        while True:
            for f in stubkit.mpeg4_pictures(stream):
                for p in pk.packets(f):
                    if other and sent % 5 == 0:
                        other.sendto(p[:12] + b"\x00\x00\x01\xb6junk" * 8, (host, port))
                    sock.sendto(p, (host, port))
                    sent += 1
                    if runts and sent % 10 == 0:
                        sock.sendto(b"\x80\x60\x00\x01\x02", (host, port))
                if stop and stop():
                    return sent
                time.sleep(1.0 / rate)
            if not loop:
                return sent
    finally:
        sock.close()
        if other:
            other.close()


def main():
    ap = stubkit.arguments(__doc__)
    ap.add_argument("--stream", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--loop", action="store_true")
    ap.add_argument("--runts", action="store_true")
    ap.add_argument("--foreign", action="store_true")
    ap.add_argument("--payload", type=int, default=1000)
    args = ap.parse_args()
    stream = open(args.stream, "rb").read()
    stubkit.log(args.log, {"sending": args.stream, "to": "%s:%d" % (args.host, args.port)})
    n = send_stream(stream, args.host, args.port, loop=args.loop, runts=args.runts, foreign=args.foreign,
                    payload=args.payload)
    stubkit.log(args.log, {"sent": n})


if __name__ == "__main__":
    main()
