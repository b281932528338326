#!/usr/bin/python3
"""An Equitel device for the camera query tests: serial PTZ frames on --port
(4000 on the device) and one-line text commands on --text-port (3000).

Frame port: every byte received on a connection is logged as one line
{"port": P, "hex": "FF 02 ..."} when the client closes.  Text port: writes a
greeting (after --greet-delay seconds; never with --no-greeting, which
then answers nothing either; --silent-greeting sends none but answers),
reads one line ending in CR LF, logs {"port": P, "text": ..., "raw_hex": ...}
and answers "OK " + the text + CR LF.  Writes are split by --piece.
"""
import threading
import time

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--text-port", type=int, required=True)
ap.add_argument("--greet-delay", type=float, default=0.0)
ap.add_argument("--no-greeting", action="store_true")
ap.add_argument("--silent-greeting", action="store_true")
args = ap.parse_args()


def frames(conn):
    data = b""
    while True:
        part = conn.recv(4096)
        if not part:
            break
        data += part
    if data:
        stubkit.log(args.log, {"port": args.port, "hex": " ".join("%02X" % b for b in data)})


def text(conn):
    if args.no_greeting:
        while conn.recv(4096):
            pass
        return
    time.sleep(args.greet_delay)
    if not args.silent_greeting:
        stubkit.send(conn, b"EQUITEL COMMAND SERVER\r\n", args.piece)
    line = b""
    while not line.endswith(b"\r\n"):
        part = conn.recv(1)
        if not part:
            return
        line += part
    cmd = line[:-2]
    stubkit.log(args.log, {"port": args.text_port, "text": cmd.decode("latin-1"),
                           "raw_hex": " ".join("%02X" % b for b in line)})
    stubkit.send(conn, b"OK " + cmd + b"\r\n", args.piece)


threading.Thread(target=stubkit.serve_tcp, args=(args.text_port, text), daemon=True).start()
stubkit.serve_tcp(args.port, frames, port_file=args.port_file)
