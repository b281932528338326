"""Pieces every camera stand-in in this folder shares.

A stand-in listens on 127.0.0.1 only, serves each connection on a thread of
its own, logs what it saw as one JSON object per line and can split every
write into small pieces so the client's readers meet TCP segmentation at
every byte boundary.
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import threading
import urllib.parse

_log_lock = threading.Lock()


def arguments(doc=None):
    """An argument parser with the options every stand-in takes."""
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("--port", type=int, required=True, help="0: one the system picks (see --port-file)")
    ap.add_argument("--port-file", default="",
                    help="write the port listened on to this file once listening")
    ap.add_argument("--log", required=True)
    ap.add_argument("--piece", type=int, default=0,
                    help="split every write into pieces of this many bytes (0: whole writes)")
    return ap


def log(path, obj):
    with _log_lock, open(path, "a") as f:
        f.write(json.dumps(obj) + "\n")


def send(conn, data, piece=0):
    """Writes data whole, or in pieces of `piece` bytes (1 = byte by byte)."""
    if piece <= 0:
        conn.sendall(data)
        return
    for i in range(0, len(data), piece):
        conn.sendall(data[i:i + piece])


class VaryingWriter:
    """Writes in a repeating cycle of odd piece sizes, from single bytes up."""
    PIECES = (1, 3, 5, 7, 11, 997, 2, 4093, 13)

    def __init__(self, conn, pieces=PIECES):
        self.conn = conn
        self.pieces = pieces
        self.k = 0

    def write(self, data):
        i = 0
        while i < len(data):
            n = self.pieces[self.k % len(self.pieces)]
            self.k += 1
            self.conn.sendall(data[i:i + n])
            i += n


def recv_exact(conn, n):
    """Reads exactly n bytes from a socket; None when the peer left first."""
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def read_http_head(f):
    """Reads a request line and headers from a binary file object.
    Returns (method, target, {lower-case name: value}) or (None, None, {})."""
    line = f.readline()
    if not line or not line.strip():
        return None, None, {}
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) < 2:
        return None, None, {}
    headers = {}
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return parts[0], parts[1], headers


def http_requests(conn):
    """The HTTP/1.1 requests of one kept connection, each read whole:
    yields (method, target, {lower-case header name: value}, body) until the
    client leaves."""
    f = conn.makefile("rb")
    while True:
        method, target, headers = read_http_head(f)
        if method is None:
            return
        n = int(headers.get("content-length", "0") or 0)
        yield method, target, headers, (f.read(n) if n else b"")


def split_target(target):
    """(path, {query name: value}) of a request target."""
    url = urllib.parse.urlsplit(target)
    return url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))


def basic_credentials(headers):
    """(user, password) of a Basic Authorization header, ("", "") without one."""
    auth = headers.get("authorization", "")
    if not auth.lower().startswith("basic "):
        return "", ""
    user, _, password = base64.b64decode(auth[6:]).decode("latin-1").partition(":")
    return user, password


def auth_params(value):
    """The name=value items of an Authorization value after its scheme, with
    lower-case names and quotes removed (commas inside quotes kept)."""
    rest = value.split(" ", 1)[1] if " " in value else ""
    items, cur, quoted = [], "", False
    for ch in rest:
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            items.append(cur)
            cur = ""
        else:
            cur += ch
    items.append(cur)
    params = {}
    for item in items:
        if "=" in item:
            k, v = item.split("=", 1)
            params[k.strip().lower()] = v.strip().strip('"')
    return params


def digest_expected(algorithm, user, realm, password, method, uri, nonce, p):
    """The request-digest a client must send (RFC 2617 3.2.2, RFC 7616 3.4)
    with the algorithm it names (MD5 when none), the client's cnonce, nc and
    qop taken from its parameters p; None for an algorithm we do not know."""
    alg = (algorithm or "MD5").lower()
    sess = alg.endswith("-sess")
    base = alg[:-5] if sess else alg
    if base not in ("md5", "sha-256"):
        return None
    h = (lambda t: hashlib.md5(t.encode()).hexdigest()) if base == "md5" else (
        lambda t: hashlib.sha256(t.encode()).hexdigest())
    ha1 = h(f"{user}:{realm}:{password}")
    if sess:
        if base == "md5":  # RFC 2617's reference code: the raw first digest
            raw = hashlib.md5(f"{user}:{realm}:{password}".encode()).digest()
            ha1 = hashlib.md5(raw + f":{nonce}:{p.get('cnonce')}".encode()).hexdigest()
        else:
            ha1 = h(f"{ha1}:{nonce}:{p.get('cnonce')}")
    ha2 = h(f"{method}:{uri}")
    if p.get("qop"):
        return h(f"{ha1}:{nonce}:{p.get('nc')}:{p.get('cnonce')}:{p.get('qop')}:{ha2}")
    return h(f"{ha1}:{nonce}:{ha2}")


def http_reply(conn, status, body, headers=(), piece=0):
    """One answer with a Content-Length (the connection stays open);
    headers are (name, value) pairs."""
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    send(conn, head.encode("latin-1") + body, piece)


def report_port(port_file, port):
    """Writes the port listened on to port_file (nothing without one), whole:
    under a temporary name renamed into place, so a test that passed port 0
    never reads half a number."""
    if not port_file:
        return
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, port_file)


def serve_tcp(port, handler, backlog=8, nodelay=True, port_file=""):
    """Accepts on 127.0.0.1:port for ever (port 0: one the system picks,
    reported to port_file); handler(conn) runs on a thread per connection and
    the connection is closed when it returns."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(backlog)
    report_port(port_file, srv.getsockname()[1])

    def run(conn):
        try:
            handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        c, _ = srv.accept()
        if nodelay:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=run, args=(c,), daemon=True).start()


MPEG4_VOP = b"\x00\x00\x01\xb6"


def mpeg4_pictures(es):
    """An MPEG-4 part 2 elementary stream cut before each VOP start code but
    the first: the configuration headers travel with the first picture."""
    starts = []
    i = es.find(MPEG4_VOP)
    while i >= 0:
        starts.append(i)
        i = es.find(MPEG4_VOP, i + 4)
    cuts = [0] + starts[1:] + [len(es)]
    return [es[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]
