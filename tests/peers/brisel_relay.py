#!/usr/bin/python3
"""A relay host for the camera query tests: GET /brisel.cgi?<Base64 record>,
the record "url\\nuser\\npassword\\nbrand\\nkeepalive\\nproxy". The URL is
fetched (with the record's credentials, Basic) and its body passed on; a
failure answers "ERROR\\r\\n<code>\\r\\n<status>". Each decoded record is
logged as one JSON line to --log, the password replaced by its length.
"""
import argparse
import base64
import http.server
import json
import socketserver
import threading
import urllib.error
import urllib.request

import stubkit

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True, help="0: one the system picks (see --port-file)")
ap.add_argument("--port-file", default="", help="write the port listened on to this file once listening")
ap.add_argument("--log", required=True)
args = ap.parse_args()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        fields = base64.b64decode(query).decode().split("\n") if path == "/brisel.cgi" else []
        if len(fields) != 6:
            body, status = b"bad record", 400
        else:
            url, user, password, brand, keep, proxy = fields
            with lock, open(args.log, "a") as f:
                f.write(json.dumps({"url": url, "user": user, "password_len": len(password), "brand": brand,
                                    "keepalive": keep, "proxy": proxy}) + "\n")
            # urllib takes no credentials in the authority: send them as Basic.
            scheme, rest = url.split("://", 1)
            authority, slash, tail = rest.partition("/")
            req = urllib.request.Request(scheme + "://" + authority.rpartition("@")[2] + slash + tail)
            if user:
                req.add_header("Authorization", "Basic " + base64.b64encode((user + ":" + password).encode()).decode())
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    body, status = r.read(), 200
            except urllib.error.HTTPError as e:
                body, status = b"ERROR\r\n-1\r\n%d" % e.code, 200
            except Exception:
                body, status = b"ERROR\r\n12029\r\n0", 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", args.port), Handler)
stubkit.report_port(args.port_file, server.server_address[1])
server.serve_forever()
