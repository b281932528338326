#!/usr/bin/python3
"""Cisco camera stand-in: the HTTP login and logout of the Cisco streamers.

    GET /System.xml?version=1.0&action=login&userName=U&password=P
        200 with a "sessionID: <id>" header when U and P (after
        percent-decoding) and the Basic authorization both name --user and
        --password (no authorization stands for an empty user and
        password); 401 otherwise.
    GET /System.xml?version=1.0&action=logout&sessionID=<id>
        200.
Anything else is 404. Every request is logged to --log as one JSON object:
the raw request target, the decoded query as a list of [name, value] pairs
(the fragment after a raw '#' is cut off, as an HTTP server does) and again
with each value's bytes in hexadecimal ("query_hex"), the user and password
of the Basic authorization (and "user:password" in hexadecimal,
"basic_hex"), and the answer's status. Every
write is split into --piece bytes (1 = byte by byte).

Options: --session-id ID (default "c15c0-42"), --no-session-header (a 200
without sessionID), --status N (every login answers N), --delay S (seconds
before each answer).
"""
import base64
import os
import time
import urllib.parse

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--user", default="admin")
ap.add_argument("--password", default="cisco")
ap.add_argument("--session-id", default="c15c0-42")
ap.add_argument("--no-session-header", action="store_true")
ap.add_argument("--status", type=int, default=0)
ap.add_argument("--delay", type=float, default=0.0)
args = ap.parse_args()


def same(received, expected):
    """Compares as bytes: what came over the wire against the argument."""
    return received is not None and received.encode("latin-1") == os.fsencode(expected)


def basic_credentials(headers):
    value = headers.get("authorization", "")
    if not value.lower().startswith("basic "):
        return None, None
    try:
        user, _, password = base64.b64decode(value[6:].strip()).decode("latin-1").partition(":")
    except (ValueError, UnicodeDecodeError):
        return None, None
    return user, password


def answer(status, extra=""):
    reason = {200: "OK", 401: "Unauthorized", 404: "Not Found"}.get(status, "Status")
    body = b"<?xml version=\"1.0\"?><Response/>" if status == 200 else b""
    head = (f"HTTP/1.0 {status} {reason}\r\n{extra}Content-Type: text/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode("latin-1") + body


def serve(conn):
    f = conn.makefile("rb")
    method, target, headers = stubkit.read_http_head(f)
    if method is None:
        return
    parts = urllib.parse.urlsplit(target)
    # Bytes as sent: %XX decodes to one character each.
    query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True, encoding="latin-1")
    fields = dict(query)
    basic_user, basic_password = basic_credentials(headers)
    entry = {"method": method, "target": target, "path": parts.path, "query": query,
             "basic_user": basic_user, "basic_password": basic_password,
             "query_hex": [[k, v.encode("latin-1").hex()] for k, v in query],
             "basic_hex": None if basic_user is None else (basic_user + ":" + basic_password).encode("latin-1").hex()}
    action = fields.get("action")
    extra = ""
    if method != "GET" or parts.path != "/System.xml" or action not in ("login", "logout"):
        status = 404
    elif action == "logout":
        status = 200
    else:
        ok = (same(fields.get("userName"), args.user) and same(fields.get("password"), args.password)
              and same(basic_user or "", args.user) and same(basic_password or "", args.password))
        status = args.status or (200 if ok else 401)
        if status == 200 and not args.no_session_header:
            extra = f"sessionID: {args.session_id}\r\n"
    entry["action"] = action
    entry["status"] = status
    stubkit.log(args.log, entry)
    if args.delay:
        time.sleep(args.delay)
    stubkit.send(conn, answer(status, extra), args.piece)


stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
