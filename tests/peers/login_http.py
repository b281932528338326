#!/usr/bin/python3
"""Login flows of the cameras the query component wraps commands for.

One HTTP/1.1 listener (keep-alive, replies with Content-Length, split by
--piece) answers:
  Canon  /-wvhttp-01-/OpenCameraServer -> "connection_id=" + --canon-id + CR LF;
         GetCameraControl, ReleaseCameraControl, CloseCameraServer -> "OK";
  Cisco  /System.xml?...action=login -> header sessionID: --cisco-sid (none
         when empty), action=logout -> "OK";
  ZTE    POST /login.gch?op=1 -> Set-Cookie: sessionid=--zte-sid; path=/;
         /logout.gch -> "OK";
  Honeywell GET <prefix>/loginHTTPAction?lstUser&txtPassword -> "OK";
         POST <prefix>/loginHTTPAction with <DeviceSettings/> or
         <CameraSettings/> -> the XML of --hw-product, --hw-mac, --hw-model;
         with <PTZCommand> -> "OK";
  any other target -> "CMD " + the target (the command's reply); /status/<n>
  answers status n.
Login requests wait --slow-login seconds first, commands --slow-command.
Each request is logged: {"method", "target", "cookie", "body"}.
"""
import time

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--canon-id", default="12345")
ap.add_argument("--cisco-sid", default="S1D42")
ap.add_argument("--zte-sid", default="abc;")
ap.add_argument("--hw-product", default="CYPRESS")
ap.add_argument("--hw-model", default="1")
ap.add_argument("--hw-mac", default="00:40:84:12:34:56")
ap.add_argument("--slow-login", type=float, default=0.0)
ap.add_argument("--slow-command", type=float, default=0.0)
args = ap.parse_args()

LOGINS = ("/-wvhttp-01-/OpenCameraServer", "action=login", "/login.gch", "loginHTTPAction?")


def answer(method, target, body):
    """(status, extra headers, body) for one request."""
    path = target.split("?")[0]
    if any(k in target for k in LOGINS):
        time.sleep(args.slow_login)
    if path.startswith("/status/"):
        return int(path[8:].split(".")[0]), [], b"no"
    if path == "/-wvhttp-01-/OpenCameraServer":
        return 200, [], ("connection_id=%s\r\n" % args.canon_id).encode("latin-1")
    if path.startswith("/-wvhttp-01-/") and "/control.cgi" not in path:
        return 200, [], b"OK"
    if path == "/System.xml" and "action=login" in target:
        return 200, ([("sessionID", args.cisco_sid)] if args.cisco_sid else []), b"OK"
    if path == "/System.xml" and "action=logout" in target:
        return 200, [], b"OK"
    if path == "/login.gch" and method == "POST":
        return 200, [("Set-Cookie", "sessionid=%s path=/" % args.zte_sid)], b"OK"
    if path == "/logout.gch":
        return 200, [], b"OK"
    if path.endswith("/loginHTTPAction"):
        if method == "GET":
            return 200, [], b"OK"
        if b"<DeviceSettings/>" in body:
            return 200, [], ("<?xml version=\"1.0\"?><DeviceSettings><Productname>%s</Productname>"
                             "<MACAddress>%s</MACAddress></DeviceSettings>" % (args.hw_product, args.hw_mac)).encode()
        if b"<CameraSettings/>" in body:
            return 200, [], ("<CameraSettings><Model>%s</Model></CameraSettings>" % args.hw_model).encode()
        if body.startswith(b"<PTZCommand>"):
            return 200, [], b"OK"
        return 400, [], b"no"
    time.sleep(args.slow_command)
    return 200, [], ("CMD " + target).encode("latin-1")


def serve(conn):
    for method, target, headers, body in stubkit.http_requests(conn):
        stubkit.log(args.log, {"method": method, "target": target, "cookie": headers.get("cookie", ""),
                               "body": body.decode("latin-1")})
        status, extra, reply = answer(method, target, body)
        stubkit.http_reply(conn, status, reply, extra, args.piece)


stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
