"""Process handling the whole-viewer benchmarks share: a program runs in a
process group of its own, so that its helpers are measured and stopped
with it, on a private Xvfb."""

import os
import signal
import subprocess


def group_pids(pgid):
    """The processes of a process group."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.getpgid(int(name)) == pgid:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def stop_group(proc, grace=5):
    """SIGTERM to the group of proc (a session leader), SIGKILL after grace seconds."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(grace)
    except (OSError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()


def start_xvfb(size):
    """A private Xvfb (size "WxH"), its display number read from -displayfd:
    (process, ":N")."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size + "x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            os.close(r)
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()
