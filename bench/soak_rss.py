#!/usr/bin/python3
"""Memory soak: programs that run for days, their resident size sampled
while they work. Run by hand after a build (the default preset builds the
helpers with the benchmarks):

    /usr/bin/python3 bench/soak_rss.py [--build build] [--minutes 60]
        [--interval 30] [--warmup 120] [--rows view,player,query]
        [--limit 1.0] [--wrap "heaptrack -o FILE"]

Rows, all running at the same time (each is a process of its own):
  view     sorbin-view, one 640x480 window on a private Xvfb, showing the
           test camera (tests/peers/rtsp_server.py: GStreamer's RTSP server,
           H.264 640x480 at 25 pictures a second, RTP inside the RTSP
           connection)
  player   Halvin --play --loop on the same Xvfb, playing a recording of
           that camera (made first with tessel-record, --record-seconds
           long) from its first frame again each time it ends
  query    bench's query_loop: the camera query component asking
           tests/peers/isapi_http.py for the PTZ position once a second

Every --interval seconds it reads the resident size (VmRSS, summed over the
row's process group) of each row and prints a line. At the end, per row: the
RSS at the first sample, at the end of the warm-up and at the last sample,
and the slope of RSS over time by least squares over the samples after the
warm-up, in KB/s (KB = 1024 bytes). A row passes when its program still ran
at the end and the slope is under --limit KB/s. Exit status 0 when every row
passed.

--wrap puts a command in front of every row's program (a heap profiler, to
see what grows); with several rows give --rows one row.
"""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchprocs import group_pids, start_xvfb, stop_group  # noqa: E402


def group_rss_kb(pgid):
    """VmRSS of every process of the group, in KB (0 when none is left)."""
    total = 0
    for pid in group_pids(pgid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except (OSError, ValueError):
            pass
    return total


def group_cpu_s(pgid):
    """User and system time of every process of the group, in seconds."""
    total = 0.0
    for pid in group_pids(pgid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
    return total


def slope(points):
    """Least-squares slope of (t, y) points; 0 for fewer than two."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return sum((t - mt) * (y - my) for t, y in points) / den if den else 0.0


def wait_file(path, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path) as f:
                return f.read().strip()
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise SystemExit(f"soak: {what} did not start")


class Peer:
    """A stand-in or a measured program, in a process group of its own."""

    def __init__(self, argv, out, env=None, program=None):
        self.program = program
        self.log = open(out, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)

    def stop(self):
        if self.program and self.proc.poll() is None:
            # Under --wrap the program ends first, so that a profiler in
            # front of it writes its data out before its group is stopped.
            for pid in group_pids(self.proc.pid):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.program):
                        os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                pass
        stop_group(self.proc, grace=10)
        self.log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--interval", type=float, default=30, help="seconds between samples")
    ap.add_argument("--warmup", type=float, default=120, help="seconds left out of the slope")
    ap.add_argument("--rows", default="view,player,query")
    ap.add_argument("--limit", type=float, default=1.0, help="KB/s a row's slope must stay under")
    ap.add_argument("--record-seconds", type=int, default=30)
    ap.add_argument("--wrap", default="", help="command put in front of each row's program")
    a = ap.parse_args()
    rows = [r for r in a.rows.split(",") if r]
    for r in rows:
        if r not in ("view", "player", "query"):
            raise SystemExit(f"soak: no row {r}")
    build = os.path.abspath(a.build)
    wrap = shlex.split(a.wrap)
    env = dict(os.environ, CVN_REGISTRY=os.path.join(build, "registry"),
               CVN_LOG_LEVEL=os.environ.get("CVN_LOG_LEVEL", "error"), no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    scratch = tempfile.mkdtemp(prefix="cvn-soak-")
    peers = []
    subjects = {}
    xvfb = None
    try:
        if "view" in rows or "player" in rows:
            xvfb, display = start_xvfb("1280x1024")
            env["DISPLAY"] = display
        url = None
        if "view" in rows or "player" in rows:
            cam = Peer(["/usr/bin/python3", os.path.join(ROOT, "tests/peers/rtsp_server.py"), "--port", "0",
                        "--port-file", os.path.join(scratch, "camera.port"), "--mounts", "h264", "--size", "640x480",
                        "--fps", "25"], os.path.join(scratch, "camera.out"))
            peers.append(cam)
            url = f"rtsp://127.0.0.1:{wait_file(os.path.join(scratch, 'camera.port'), cam.proc, 'the test camera')}/h264"
        if "query" in rows:
            isapi = Peer(["/usr/bin/python3", os.path.join(ROOT, "tests/peers/isapi_http.py"), "--port", "0",
                          "--port-file", os.path.join(scratch, "isapi.port"), "--log",
                          os.path.join(scratch, "isapi.log"), "--auth", "digest", "--user", "admin", "--password",
                          "soak"], os.path.join(scratch, "isapi.out"))
            peers.append(isapi)
            isapi_url = f"http://admin:soak@127.0.0.1:{wait_file(os.path.join(scratch, 'isapi.port'), isapi.proc, 'the ISAPI peer')}"
        dsc = os.path.join(scratch, "rec", "camera.dsc")
        if "player" in rows:
            os.makedirs(os.path.dirname(dsc))
            print(f"soak: recording {a.record_seconds} s of the test camera", flush=True)
            r = subprocess.run([os.path.join(build, "bin/tessel-record"), "-i", url, "-o", dsc, "--duration",
                                str(a.record_seconds), "--name", "camera"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                raise SystemExit(f"soak: tessel-record failed:\n{r.stdout}")
        seconds = int(a.minutes * 60)
        argv = {
            "view": lambda: [os.path.join(build, "bin/sorbin-view"), "--size", "640x480", url],
            "player": lambda: [os.path.join(build, "bin/Halvin"), "--play", "--loop", dsc],
            "query": lambda: [os.path.join(build, "bin/query_loop"), "--seconds", str(seconds + 60), isapi_url],
        }
        for r in rows:
            line = argv[r]()
            subjects[r] = Peer(wrap + line, os.path.join(scratch, f"{r}.out"), env=env,
                               program=line[0] if wrap else None)
        start = time.monotonic()
        samples = {r: [] for r in rows}
        cpu = {r: 0.0 for r in rows}
        print(f"soak: {a.minutes:g} min, a sample every {a.interval:g} s, slope after {a.warmup:g} s; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        print("t(s) " + " ".join(f"{r}(KB)" for r in rows), flush=True)
        k = 0
        while True:
            now = time.monotonic() - start
            line = [f"{now:5.0f}"]
            for r in rows:
                kb = group_rss_kb(subjects[r].proc.pid) if subjects[r].proc.poll() is None else 0
                if kb:
                    samples[r].append((now, kb))
                    cpu[r] = group_cpu_s(subjects[r].proc.pid)
                line.append(str(kb) if kb else "ended")
            print(" ".join(line), flush=True)
            k += 1
            if now >= seconds or all(subjects[r].proc.poll() is not None for r in rows):
                break
            time.sleep(max(0.0, start + k * a.interval - time.monotonic()))
        ok = True
        print(f"\nsoak: load {os.getloadavg()[0]:.1f} at the end")
        print(f"{'row':7} {'samples':>7} {'start KB':>9} {'warm KB':>9} {'end KB':>9} {'slope KB/s':>10} "
              f"{'cpu s':>7}  result")
        for r in rows:
            pts = samples[r]
            alive = subjects[r].proc.poll() is None
            after = [(t, kb) for t, kb in pts if t >= a.warmup]
            s = slope(after)
            passed = alive and len(after) >= 2 and s < a.limit
            ok = ok and passed
            first = pts[0][1] if pts else 0
            warm = after[0][1] if after else 0
            last = pts[-1][1] if pts else 0
            why = "pass" if passed else ("FAIL: ended early" if not alive else
                                          "FAIL: too few samples" if len(after) < 2 else "FAIL: grows")
            print(f"{r:7} {len(after):7d} {first:9d} {warm:9d} {last:9d} {s:10.3f} {cpu[r]:7.0f}  {why}")
        if "query" in rows:
            with open(os.path.join(scratch, "isapi.log")) as f:
                answered = sum(1 for line in f if '"auth": "digest"' in line)
            print(f"query: {answered} commands answered by the ISAPI peer")
        return 0 if ok else 1
    finally:
        for p in list(subjects.values()) + peers[::-1]:
            p.stop()
        if xvfb:
            stop_group(xvfb)
        if os.environ.get("KEEP_SOAK"):
            print(f"soak: scratch kept in {scratch}")
        else:
            subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    sys.exit(main())
