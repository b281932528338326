#!/usr/bin/python3
"""Our viewer against what users would run instead, back to back on the same
camera and the same X server, in rotated rounds. Run by hand after a build:

    /usr/bin/python3 bench/viewer_vs_gstreamer.py [--build build] [--rounds 5]
        [--warmup 4] [--seconds 20] [--rows a,b,...] [--cpus 6,7]

Rows (ours / theirs):
  h264-1080p     sorbin-view, 1920x1080 window / rtspsrc ! rtph264depay !
                 avdec_h264 ! videoconvert ! ximagesink; 1080p25 H.264 at
                 6 Mbit/s, RTP interleaved on the RTSP connection for both
  h264-1080p-udp the same over RTP on UDP (rtpu:// / protocols=udp)
  4x-640x480     four sorbin-view processes, 640x480 windows / four such
                 gst-launch-1.0 processes; 640x480 at 25 pictures a second
  mjpeg-1080p    sorbin-view on http:// / souphttpsrc ! multipartdemux !
                 jpegdec ! videoconvert ! ximagesink (jpegdec has no
                 format ximagesink takes); 1080p25 multipart JPEG over HTTP
  receive-tcp    bench's receive_only (streamer and parser, no decoding) /
  receive-udp    ffmpeg -rtsp_transport tcp|udp -i URL -c copy -f null
  player-1080p   Halvin --play --loop on a recording of the 1080p clip (made
                 with tessel-record first) / ffplay -loop 0 of the same clip
                 in a window of the size Halvin's picture area has

The clips are made with ffmpeg first and played by bench/clip_camera.py, so
no encoder runs beside the clients. Each side runs alone for its window: a
warm-up, then the measured seconds. Measured: processor time of every
process of the client (user + system from /proc, in % of one core), of the
X server (Xvfb) for the window rows, and pictures shown per second (the
ShmPutImage requests the X server got, counted with the RECORD extension
by bench's xrequest_count, which also gives the requests per picture;
frames handed on for the receive rows; ffmpeg's from the stream time
of its output; for the player Halvin's paint counter and 25 less ffplay's
dropped frames a second), and the peak resident memory of the client
(VmHWM, summed over its processes). --cpus pins every client process to
those processors (taskset), ours and theirs alike. The
order of the two sides flips every round. Ratios are ours / theirs within
a round; the summary gives medians over the rounds. The machine may be
shared: the load average is printed at the start and the end.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchprocs import group_pids, start_xvfb, stop_group  # noqa: E402


def peak_kb(pid):
    """VmHWM of a process in KB (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return 0.0


class Client:
    """One process of a client side, in a process group of its own."""

    def __init__(self, argv, env, stdin=False, stdout=False, stderr=False):
        self.proc = subprocess.Popen(argv, env=env, start_new_session=True,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout else subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if stderr else subprocess.DEVNULL, text=True)

    def cpu(self):
        # Every process of its group: a client may run helpers.
        return sum(cpu_seconds(p) for p in group_pids(self.proc.pid))

    def peak(self):
        return sum(peak_kb(p) for p in group_pids(self.proc.pid))

    def ask(self, prefix):
        """Writes a line and returns the first answer line that starts with prefix."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{self.proc.args[0]} ended")
            if line.startswith(prefix):
                return line.split()

    def wait_line(self, prefix, timeout=20):
        result = []

        def read():
            for line in self.proc.stdout:
                if line.startswith(prefix):
                    result.append(line.split())
                    return

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(timeout)
        if not result:
            raise RuntimeError(f"{self.proc.args[0]}: no {prefix} line within {timeout} s")
        return result[0]

    def stop(self):
        stop_group(self.proc)


FPS = 25  # of every clip, and clip_camera.py's default


class FfmpegProgress:
    """ffmpeg with -progress pipe:1: the pictures it has handed on so far,
    from the stream time of its output. Its frame= count is no picture
    count here: with -c copy it counts the packets of RTP's H.264
    depacketiser, which hands a key frame's parameter sets and slices on as
    packets of their own (32 a second for this 25-picture stream)."""

    def __init__(self, client):
        self.client = client
        self.frames = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.client.proc.stdout:
            if line.startswith("out_time_us="):
                value = line.split("=", 1)[1].strip()
                if value.lstrip("-").isdigit():
                    self.frames = max(0, int(value)) * FPS // 1000000


class FfplayDrops:
    """ffplay -stats: the frames it dropped so far (fd= of its status line,
    written with carriage returns on its standard error)."""

    def __init__(self, client):
        self.client = client
        self.dropped = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        text = ""
        while True:
            chunk = self.client.proc.stderr.read(256)
            if not chunk:
                return
            text = (text + chunk)[-512:]
            for part in text.replace("\r", "\n").split("\n")[:-1]:
                if "fd=" in part:
                    value = part.split("fd=", 1)[1].split()[0]
                    if value.isdigit():
                        self.dropped = int(value)


def paint_count(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def window_size(display, name):
    """The size of the first top-level window of class `name`, "WxH", or None."""
    r = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    for line in r.stdout.splitlines():
        if f'("{name}" "{name}")' in line:
            size = line.split(")")[-1].split()[0].split("+")[0]
            w, h = size.split("x")
            if int(w) > 1 and int(h) > 1:
                return size
    return None


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{r.stdout}")


def make_media(folder):
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
            "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264"]
    src = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i"]
    hd = os.path.join(folder, "hd.h264")
    vga = os.path.join(folder, "vga.h264")
    run(src + [f"testsrc2=size=1920x1080:rate={FPS}", "-t", "12"] + x264 +
        ["-b:v", "6M", "-maxrate", "6M", "-bufsize", "3M", hd])
    run(src + [f"testsrc2=size=640x480:rate={FPS}", "-t", "12"] + x264 +
        ["-b:v", "1M", "-maxrate", "1M", "-bufsize", "500k", vga])
    jpegs = os.path.join(folder, "jpeg")
    os.mkdir(jpegs)
    run(src + [f"testsrc2=size=1920x1080:rate={FPS}", "-t", "2", "-c:v", "mjpeg", "-q:v", "4",
               "-pix_fmt", "yuvj420p", os.path.join(jpegs, "p%03d.jpg")])
    return hd, vga, jpegs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warmup", type=float, default=4)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rows", default="h264-1080p,h264-1080p-udp,4x-640x480,mjpeg-1080p,receive-tcp,receive-udp,"
                    "player-1080p")
    ap.add_argument("--cpus", default="", help="processors for every client process (taskset -c)")
    args = ap.parse_args()
    binary = lambda name: os.path.join(args.build, "bin", name)  # noqa: E731
    for name in ("sorbin-view", "xrequest_count", "receive_only", "Halvin", "tessel-record"):
        if not os.path.exists(binary(name)):
            raise SystemExit(f"{binary(name)} missing: build first")

    tmp = tempfile.TemporaryDirectory(prefix="cvn-bench-")
    print(f"load average at the start: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} "
          f"{os.getloadavg()[2]:.1f} ({os.cpu_count()} processors)", flush=True)
    hd, vga, jpegs = make_media(tmp.name)
    xvfb, display = start_xvfb("1920x1080")
    env = dict(os.environ, DISPLAY=display, CVN_REGISTRY=os.path.join(args.build, "registry"),
               CVN_LOG_LEVEL="off", GST_DEBUG="0")
    camera = Client(["/usr/bin/python3", os.path.join(ROOT, "bench", "clip_camera.py"), "--rtsp", f"hd={hd}",
                     "--rtsp", f"vga={vga}", "--mjpeg", jpegs], env, stdout=True)
    xcount = None
    try:
        _, rtsp_port, http_port = camera.wait_line("READY")
        xcount = Client([binary("xrequest_count")], env, stdin=True, stdout=True)
        xcount.wait_line("READY")
        rtsp = f"rtsp://127.0.0.1:{rtsp_port}"
        mjpeg = f"http://127.0.0.1:{http_port}/video.cgi"

        def gst(chain):
            return ["gst-launch-1.0", "-q"] + chain.split()

        def rtsp_chain(mount, protocols="tcp"):
            return (f"rtspsrc location={rtsp}/{mount} protocols={protocols} latency=0 ! rtph264depay ! "
                    "avdec_h264 ! videoconvert ! ximagesink sync=false")

        def ffmpeg(transport):
            return ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", f"{rtsp}/hd",
                    "-c", "copy", "-f", "null", "-progress", "pipe:1", "-stats_period", "0.25", "-"]

        view = binary("sorbin-view")
        chosen = [r for r in args.rows.split(",") if r]
        player_rec = player_size = None
        paints = os.path.join(tmp.name, "paints")
        halvin_env = dict(env, QT_QPA_PLATFORM="xcb", CVN_HALVIN_PAINT_COUNT=paints)
        if "player-1080p" in chosen:
            # The clip in a container that carries its pace, for ffplay, and
            # a recording of it served by the player's own clip server.
            player_rec = os.path.join(tmp.name, "camera.dsc")
            mkv = os.path.join(tmp.name, "hd.mkv")
            # Three times the clip, recorded for 30 s: a side's warm-up and
            # measured seconds stay within one pass of the recording (the
            # player's restart at a loop costs pictures of its own).
            # A raw H.264 input cannot be looped (it is not seekable): the
            # clip goes into Matroska once, and that file is looped.
            once = os.path.join(tmp.name, "hd-once.mkv")
            run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", str(FPS), "-i", hd, "-c", "copy", once])
            run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "2", "-i", once, "-c", "copy", mkv])
            server = Client(["/usr/bin/python3", os.path.join(ROOT, "player", "bench", "serve_clip.py"), mkv], env,
                            stdout=True)
            try:
                _, clip_port = server.wait_line("READY")
                run([binary("tessel-record"), "-i", f"rtsp://127.0.0.1:{clip_port}/clip", "-o", player_rec,
                     "--duration", "30", "--name", "camera"], env=env)
            finally:
                server.stop()
            probe = Client([binary("Halvin"), "--play", "--loop", player_rec], halvin_env)
            try:
                deadline = time.monotonic() + 20
                while paint_count(paints) < 25 and time.monotonic() < deadline:
                    time.sleep(0.1)
                player_size = window_size(display, "Halvin")
            finally:
                probe.stop()
            if not player_size:
                raise SystemExit("Halvin showed no window")
            print(f"player window {player_size}", flush=True)
        # name: (kind, our processes, their processes, windows)
        rows = {
            "h264-1080p": ("window", [[view, "--size", "1920x1080", f"{rtsp}/hd"]],
                           [gst(rtsp_chain("hd"))], 1),
            "4x-640x480": ("window", [[view, "--size", "640x480", f"{rtsp}/vga"]] * 4,
                           [gst(rtsp_chain("vga"))] * 4, 4),
            "mjpeg-1080p": ("window", [[view, "--size", "1920x1080", mjpeg]],
                            [gst(f"souphttpsrc location={mjpeg} ! multipartdemux ! jpegdec ! videoconvert ! ximagesink sync=false")],
                            1),
            "receive-tcp": ("receive", [[binary("receive_only"), "tcp", f"{rtsp}/hd"]], [ffmpeg("tcp")], 0),
            "receive-udp": ("receive", [[binary("receive_only"), "udp", f"{rtsp}/hd"]], [ffmpeg("udp")], 0),
            "h264-1080p-udp": ("window", [[view, "--size", "1920x1080", f"rtpu://127.0.0.1:{rtsp_port}/hd"]],
                               [gst(rtsp_chain("hd", "udp"))], 1),
        }
        if player_size:
            w, h = player_size.split("x")
            rows["player-1080p"] = ("player", [[binary("Halvin"), "--play", "--loop", player_rec]],
                                    [["ffplay", "-an", "-stats", "-loglevel", "info", "-loop", "0", "-x", w, "-y", h,
                                      os.path.join(tmp.name, "hd.mkv")]], 1)
        pin = ["taskset", "-c", args.cpus] if args.cpus else []
        for r in chosen:
            if r not in rows:
                raise SystemExit(f"unknown row {r}; rows: {', '.join(rows)}")

        def measure(kind, argvs, ours):
            receive = kind == "receive"
            player = kind == "player"
            if player and os.path.exists(paints):
                os.unlink(paints)
            side_env = halvin_env if player and ours else dict(env, SDL_AUDIODRIVER="dummy") if player else env
            clients = [Client(pin + a, side_env, stdin=receive and ours, stdout=receive, stderr=player and not ours)
                       for a in argvs]
            progress = [FfmpegProgress(c) for c in clients] if receive and not ours else []
            drops = [FfplayDrops(c) for c in clients] if player and not ours else []
            try:
                if receive and ours:
                    for c in clients:
                        c.wait_line("READY")

                requests = [0]

                def frames():
                    if player:
                        if ours:
                            return paint_count(paints)
                        return FPS * time.monotonic() - sum(d.dropped for d in drops)
                    if not receive:
                        count = xcount.ask("COUNT")
                        requests[0] = int(count[2])
                        return int(count[1])
                    if ours:
                        return sum(int(c.ask("FRAMES")[1]) for c in clients)
                    return sum(p.frames for p in progress)

                time.sleep(args.warmup)
                for c in clients:
                    if c.proc.poll() is not None:
                        raise RuntimeError(f"{c.proc.args[0]} ended during the warm-up")
                t0, c0, x0, f0 = time.monotonic(), sum(c.cpu() for c in clients), cpu_seconds(xvfb.pid), frames()
                r0 = requests[0]
                time.sleep(args.seconds)
                t1, c1, x1, f1 = time.monotonic(), sum(c.cpu() for c in clients), cpu_seconds(xvfb.pid), frames()
                wall = t1 - t0
                return {"cpu": 100 * (c1 - c0) / wall, "x": 100 * (x1 - x0) / wall, "fps": (f1 - f0) / wall,
                        "requests": (requests[0] - r0) / (f1 - f0) if f1 > f0 else 0,
                        "peak": sum(c.peak() for c in clients) / 1024}
            finally:
                for c in clients:
                    c.stop()

        results = {r: [] for r in chosen}
        for n in range(args.rounds):
            for name in chosen:
                kind, ours_argv, theirs_argv, windows = rows[name]
                order = [True, False] if (n + chosen.index(name)) % 2 == 0 else [False, True]
                got = {}
                for ours in order:
                    got[ours] = measure(kind, ours_argv if ours else theirs_argv, ours)
                o, t = got[True], got[False]
                results[name].append((o, t))
                line = (f"round {n + 1} {name:12} client {o['cpu']:6.1f} % vs {t['cpu']:6.1f} % "
                        f"ratio {o['cpu'] / t['cpu'] if t['cpu'] else 0:5.2f}")
                if kind != "receive":
                    line += (f" | X server {o['x']:5.1f} % vs {t['x']:5.1f} % ratio "
                             f"{o['x'] / t['x'] if t['x'] else 0:5.2f}"
                             f" | requests/picture {o['requests']:4.1f} vs {t['requests']:4.1f}")
                line += f" | shown/s {o['fps']:5.1f} vs {t['fps']:5.1f}"
                line += f" | peak {o['peak']:6.1f} MB vs {t['peak']:6.1f} MB ratio {o['peak'] / t['peak'] if t['peak'] else 0:5.2f}"
                if windows > 1:
                    line += f" ({windows} windows)"
                print(line, flush=True)

        print("\nmedians over the rounds (ours / theirs; ratio = median of the rounds' ratios)")
        for name in chosen:
            pairs = results[name]
            kind = rows[name][0]

            def med(key, side):
                return statistics.median(p[side][key] for p in pairs)

            def ratio(key):
                return statistics.median(p[0][key] / p[1][key] for p in pairs if p[1][key] > 0)

            line = (f"{name:12} client {med('cpu', 0):6.1f} % / {med('cpu', 1):6.1f} % ratio {ratio('cpu'):5.2f}")
            if kind != "receive":
                line += f" | X server {med('x', 0):5.1f} % / {med('x', 1):5.1f} % ratio {ratio('x'):5.2f}"
                line += f" | requests/picture {med('requests', 0):4.1f} / {med('requests', 1):4.1f}"
            line += f" | shown/s {med('fps', 0):5.1f} / {med('fps', 1):5.1f}"
            line += f" | peak {med('peak', 0):6.1f} MB / {med('peak', 1):6.1f} MB ratio {ratio('peak'):5.2f}"
            print(line)
        print(f"load average at the end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} "
              f"{os.getloadavg()[2]:.1f}")
    finally:
        if xcount:
            xcount.stop()
        camera.stop()
        xvfb.terminate()
        xvfb.wait()
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
