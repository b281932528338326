#!/usr/bin/python3
"""An HTTP/1.1 peer for the camera query tests (threading, keep-alive).

GET|PUT|POST|DELETE /status/<n>: answers status n ("ok" for 200, nothing for 204).
/chunked: a chunked reply "abc" + "defgh".  /slow: waits --slow seconds first.
/echo: answers the request body.  /connections: the number of TCP
connections accepted so far.  /auth: the Authorization header seen ("-" when none).
/content-type: the Content-Type header seen ("-" when none).  /trickle: a
body of three bytes "abc", one byte every --trickle-gap seconds.
/say?<text>: answers the %-decoded query text (a camera's own reply text).
Every request line is logged to --log (path and query only; credentials are
never in request lines).
"""
import argparse
import http.server
import socketserver
import threading
import time
import urllib.parse

import stubkit

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True, help="0: one the system picks (see --port-file)")
ap.add_argument("--port-file", default="", help="write the port listened on to this file once listening")
ap.add_argument("--log", required=True)
ap.add_argument("--slow", type=float, default=8.0)
ap.add_argument("--trickle-gap", type=float, default=1.2)
args = ap.parse_args()
lock = threading.Lock()
connections = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Header and body go out in separate writes: without this, Nagle's
    # algorithm and the client's delayed ACK hold every reply for 40 ms.
    disable_nagle_algorithm = True

    def setup(self):
        global connections
        with lock:
            connections += 1
        super().setup()

    def log_message(self, *a):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        with lock, open(args.log, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        p = self.path.split("?")[0]
        if p.startswith("/status/"):
            s = int(p[8:])
            self.reply(s, b"ok" if s == 200 else b"no")
        elif p == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"abc", b"defgh"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif p == "/slow":
            time.sleep(args.slow)
            self.reply(200, b"late")
        elif p == "/echo":
            self.reply(200, body)
        elif p == "/connections":
            self.reply(200, str(connections).encode())
        elif p == "/auth":
            self.reply(200, (self.headers.get("Authorization") or "-").encode())
        elif p == "/content-type":
            self.reply(200, (self.headers.get("Content-Type") or "-").encode())
        elif p == "/say":
            self.reply(200, urllib.parse.unquote_to_bytes(self.path.partition("?")[2]))
        elif p == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "3")
            self.end_headers()
            for b in (b"a", b"b", b"c"):
                time.sleep(args.trickle_gap)
                self.wfile.write(b)
                self.wfile.flush()
        else:
            self.reply(404, b"no")

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that cancel close mid-reply


server = Server(("127.0.0.1", args.port), Handler)
stubkit.report_port(args.port_file, server.server_address[1])
server.serve_forever()
