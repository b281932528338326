#!/usr/bin/python3
"""A fresh RTSP test camera, one client over UDP, again and again: counts the
runs in which the camera's packets stop. Run by hand, never in CI:

    taskset -c 2-7 /usr/bin/python3 bench/camera_first_play.py [--runs 100] \
        [--mount h265sdp] [--mounts h264,h265,h265sdp,jpeg,mpeg4] [--wait 1] \
        [--listen 5] [--load 8] [--camera tests/peers/rtsp_server.py]

Each run starts the camera (--port 0 --port-file), sends DESCRIBE and a
SETUP of the mount's video over UDP, waits --wait seconds, sends PLAY and
counts the RTP packets of --listen seconds. A run in which no packet comes
for 2.5 s or more is a stop (the mounts send 15 pictures a second; a
loaded machine delays them by up to about a second).
--load N runs N busy loops beside it (ended by their process ids after);
--camera another copy of the camera, to compare two versions.
"""

import argparse
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "..", "tests", "peers", "rtsp_server.py")
STOP_GAP = 2.5


class Rtsp:
    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq = 0
        self.rest = b""

    def request(self, method, url, headers=""):
        self.cseq += 1
        self.conn.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}\r\n".encode())
        while b"\r\n\r\n" not in self.rest:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise SystemExit(f"the camera closed the connection at {method}")
            self.rest += chunk
        head, _, self.rest = self.rest.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^Content-Length: *(\d+)", head)
        n = int(length.group(1)) if length else 0
        while len(self.rest) < n:
            self.rest += self.conn.recv(65536)
        body, self.rest = self.rest[:n], self.rest[n:]
        if not head.startswith(b"RTSP/1.0 200"):
            raise SystemExit(f"{method}: {head.splitlines()[0].decode()}")
        return head.decode(), body.decode()


def udp_pair():
    """Two UDP sockets on ports 2n and 2n+1 of the loopback (RFC 3550 section 11)."""
    while True:
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        port = rtp.getsockname()[1]
        if port % 2 == 0:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("127.0.0.1", port + 1))
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()


def play(port, mount, wait, listen):
    """Packet arrival times (seconds after PLAY was sent)."""
    rtsp = Rtsp(port)
    base = f"rtsp://127.0.0.1:{port}/{mount}"
    _, sdp = rtsp.request("DESCRIBE", base, "Accept: application/sdp\r\n")
    video = sdp.split("m=video", 1)[1].split("\nm=", 1)[0]
    control = re.search(r"a=control:(\S+)", video).group(1)
    url = control if control.startswith("rtsp:") else base + "/" + control
    rtp, rtcp = udp_pair()
    rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    p = rtp.getsockname()[1]
    head, _ = rtsp.request("SETUP", url, f"Transport: RTP/AVP;unicast;client_port={p}-{p + 1}\r\n")
    session = re.search(r"(?im)^Session: *([^;\r\n]+)", head).group(1)
    time.sleep(wait)
    start = time.monotonic()
    rtsp.request("PLAY", base, f"Session: {session}\r\nRange: npt=0-\r\n")
    arrivals = []
    while (now := time.monotonic() - start) < listen:
        ready, _, _ = select.select([rtp], [], [], listen - now)
        if ready:
            rtp.recv(65536)
            arrivals.append(time.monotonic() - start)
    rtsp.request("TEARDOWN", base, f"Session: {session}\r\n")
    rtp.close()
    rtcp.close()
    return arrivals


def one_run(args, folder):
    port_file = os.path.join(folder, "port")
    if os.path.exists(port_file):
        os.remove(port_file)
    camera = subprocess.Popen(["/usr/bin/python3", args.camera, "--port", "0", "--port-file", port_file, "--mounts", args.mounts],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if camera.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the camera did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read())
        return play(port, args.mount, args.wait, args.listen)
    finally:
        camera.terminate()
        camera.wait(10)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=100)
    p.add_argument("--mount", default="h265sdp")
    p.add_argument("--mounts", default="h264,h265,h265sdp,jpeg,mpeg4", help="mounts the camera serves")
    p.add_argument("--wait", type=float, default=1.0, help="seconds from SETUP to PLAY")
    p.add_argument("--listen", type=float, default=5.0, help="seconds of packets counted")
    p.add_argument("--load", type=int, default=0, help="busy loops beside the runs")
    p.add_argument("--camera", default=CAMERA)
    args = p.parse_args()
    loops = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(args.load)]
    stops = 0
    try:
        with tempfile.TemporaryDirectory() as folder:
            for n in range(1, args.runs + 1):
                arrivals = one_run(args, folder)
                gaps = [b - a for a, b in zip([0.0] + arrivals, arrivals + [args.listen])]
                stopped = max(gaps) >= STOP_GAP
                stops += stopped
                print(f"run {n}: {len(arrivals)} packets, longest gap {max(gaps):.2f} s"
                      + (", STOPPED" if stopped else ""), flush=True)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    print(f"{stops} of {args.runs} runs stopped (load average {os.getloadavg()[0]:.1f})")
    return 1 if stops else 0


if __name__ == "__main__":
    sys.exit(main())
