#!/usr/bin/python3
"""A Hikvision-style camera's ISAPI/PSIA REST interface.

One HTTP/1.1 listener (keep-alive, replies with Content-Length, split by
--piece) answers the resources the query component's Hikvision back end
uses, under /ISAPI, /PSIA or no prefix, with XML in the default namespace
real cameras put on every reply:
  .../PTZCtrl/channels/<c>/presets        GET a PTZPresetList (--presets)
  .../PTZCtrl/channels/<c>/status         GET a PTZStatus (--no-position: none)
  .../IO/inputs/<n>/status                GET an IOPortStatus, "inactive" on port 1
  .../System/deviceInfo                   GET a DeviceInfo
  .../Streaming/channels/<id>             GET a StreamingChannel of that id
  .../Network/Interfaces/2/detectedWirelessList, .../wireless  GET
  every PUT, POST and DELETE             a ResponseStatus "OK"
  /status/<n>                             status n; /plain any text reply
--auth digest (RFC 2617/7616, MD5, qop=auth) or basic asks for --user and
--password first. --fail ACTION answers requests whose target holds
--fail-on with 401, 404, 500, "close" (connection closed, no answer),
"notxml" (a text that is no XML) or "novideo" (a channel without Video);
--slow delays every answer past the authentication.
Each request is logged: {"method", "target", "body_hex", "auth", "content_type"},
auth "challenged" for a request answered by the challenge, content_type "-"
for a request without one.
"""
import base64
import hashlib
import os
import re
import time

import stubkit

ap = stubkit.arguments(__doc__)
ap.add_argument("--auth", choices=("none", "basic", "digest"), default="none")
ap.add_argument("--user", default="admin")
ap.add_argument("--password", default="")
ap.add_argument("--fail", default="")
ap.add_argument("--fail-on", default="")
ap.add_argument("--presets", type=int, default=2)
ap.add_argument("--no-position", action="store_true")
ap.add_argument("--slow", type=float, default=0.0, help="seconds before each authorised answer")
args = ap.parse_args()

NS = 'xmlns="http://www.hikvision.com/ver20/XMLSchema"'
REALM = "DS-2CD2142FWD"
NONCE = base64.b64encode(os.urandom(16)).decode()


def md5(s):
    return hashlib.md5(s.encode("latin-1")).hexdigest()


def digest_ok(method, value):
    fields = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:])}
    if fields.get("username") != args.user or fields.get("nonce") != NONCE or fields.get("qop") != "auth":
        return False
    ha1 = md5("%s:%s:%s" % (args.user, REALM, args.password))
    ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
    want = md5("%s:%s:%s:%s:auth:%s" % (ha1, NONCE, fields.get("nc", ""), fields.get("cnonce", ""), ha2))
    return fields.get("response") == want


def authorised(method, headers):
    """The scheme that let the request pass, or None."""
    value = headers.get("authorization", "")
    if args.auth == "none":
        return "none"
    if args.auth == "basic" and value.lower().startswith("basic "):
        try:
            if base64.b64decode(value[6:]).decode("latin-1") == "%s:%s" % (args.user, args.password):
                return "basic"
        except ValueError:
            return None
    if args.auth == "digest" and value.lower().startswith("digest ") and digest_ok(method, value):
        return "digest"
    return None


def challenge():
    if args.auth == "basic":
        return 'Basic realm="%s"' % REALM
    return 'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (REALM, NONCE)


def xml(root, inner, version=True):
    v = ' version="2.0"' if version else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s%s %s>\n%s</%s>\n' % (root, v, NS, inner, root)).encode()


def status_reply(target):
    return xml("ResponseStatus", "<requestURL>%s</requestURL>\n<statusCode>1</statusCode>\n"
                                 "<statusString>OK</statusString>\n<subStatusCode>ok</subStatusCode>\n" % target)


def channel(cid, video=True):
    inner = ("<id>%d</id>\n<channelName>Camera 01</channelName>\n<enabled>true</enabled>\n"
             "<Transport>\n<maxPacketSize>1000</maxPacketSize>\n<ControlProtocolList>\n"
             "<ControlProtocol>\n<streamingTransport>RTSP</streamingTransport>\n</ControlProtocol>\n"
             "<ControlProtocol>\n<streamingTransport>HTTP</streamingTransport>\n</ControlProtocol>\n"
             "</ControlProtocolList>\n<Unicast>\n<enabled>true</enabled>\n</Unicast>\n"
             "<Multicast>\n<enabled>false</enabled>\n<destIPAddress>239.1.2.3</destIPAddress>\n"
             "<destPortNo>8600</destPortNo>\n</Multicast>\n</Transport>\n" % cid)
    if video:
        inner += ("<Video>\n<enabled>true</enabled>\n<videoInputChannelID>1</videoInputChannelID>\n"
                  "<videoCodecType>H.264</videoCodecType>\n<videoScanType>progressive</videoScanType>\n"
                  "<videoResolutionWidth>1920</videoResolutionWidth>\n"
                  "<videoResolutionHeight>1080</videoResolutionHeight>\n"
                  "<videoQualityControlType>VBR</videoQualityControlType>\n"
                  "<constantBitRate>4096</constantBitRate>\n<fixedQuality>60</fixedQuality>\n"
                  "<vbrUpperCap>4096</vbrUpperCap>\n<maxFrameRate>2500</maxFrameRate>\n"
                  "<keyFrameInterval>50</keyFrameInterval>\n<BPFrameInterval>2</BPFrameInterval>\n"
                  "<snapShotImageType>JPEG</snapShotImageType>\n</Video>\n")
    inner += ("<Audio>\n<enabled>false</enabled>\n<audioInputChannelID>1</audioInputChannelID>\n"
              "<audioCompressionType>G.711ulaw</audioCompressionType>\n</Audio>\n")
    return xml("StreamingChannel", inner)


def resource(method, target):
    """(status, body) for an authorised request."""
    path = target.split("?")[0]
    if path.startswith("/status/"):
        return int(path[8:]), b"no"
    if path == "/plain":
        return 200, b"plain reply"
    if method in ("PUT", "POST", "DELETE"):
        return 200, status_reply(path)
    for prefix in ("/ISAPI", "/PSIA"):
        if path.startswith(prefix + "/"):
            path = path[len(prefix):]
    m = re.fullmatch(r"/(?:PTZCtrl|PTZ)/channels/(\d+)/presets", path)
    if m:
        items = "".join('<PTZPreset version="2.0">\n<enabled>true</enabled>\n<id>%d</id>\n'
                        "<presetName>Preset %d</presetName>\n</PTZPreset>\n" % (i + 1, i + 1)
                        for i in range(args.presets))
        return 200, xml("PTZPresetList", items)
    if re.fullmatch(r"/(?:PTZCtrl|PTZ)/channels/(\d+)/status", path):
        inner = "" if args.no_position else ("<AbsoluteHigh>\n<elevation>45</elevation>\n<azimuth>1800</azimuth>\n"
                                             "<absoluteZoom>10</absoluteZoom>\n</AbsoluteHigh>\n")
        return 200, xml("PTZStatus", inner)
    m = re.fullmatch(r"(?:/System)?/IO/inputs/(\d+)/status", path)
    if m:
        state = "inactive" if m.group(1) == "1" else "active"
        return 200, xml("IOPortStatus", "<ioPortID>%s</ioPortID>\n<ioPortType>input</ioPortType>\n"
                                        "<ioState>%s</ioState>\n" % (m.group(1), state), False)
    if path == "/System/deviceInfo":
        return 200, xml("DeviceInfo", "<deviceName>IP CAMERA</deviceName>\n<deviceID>88</deviceID>\n"
                                      "<model>DS-2CD2142FWD-I</model>\n<serialNumber>DS-2CD0001</serialNumber>\n"
                                      "<macAddress>44:19:b6:01:02:03</macAddress>\n"
                                      "<firmwareVersion>V5.4.5</firmwareVersion>\n")
    m = re.fullmatch(r"/Streaming/channels/(\d+)", path)
    if m:
        return 200, channel(int(m.group(1)), args.fail != "novideo" or args.fail_on not in target)
    if path == "/Network/Interfaces/2/detectedWirelessList":
        return 200, xml("accessPointList", "".join(
            '<accessPoint version="2.0">\n<id>%d</id>\n<wirelessNetworkMode>infrastructure</wirelessNetworkMode>\n'
            "<channel>%d</channel>\n<ssid>net%d</ssid>\n<speed>54</speed>\n<signalStrength>%d</signalStrength>\n"
            "<securityMode>WPA2-personal</securityMode>\n</accessPoint>\n" % (i, i * 5, i, 90 - i)
            for i in (1, 2)), False)
    if path == "/Network/Interfaces/2/wireless":
        return 200, xml("Wireless", "<enabled>true</enabled>\n<wirelessNetworkMode>infrastructure</wirelessNetworkMode>\n"
                                    "<channel>auto</channel>\n<ssid>office</ssid>\n<wmmEnabled>false</wmmEnabled>\n"
                                    "<WirelessSecurity>\n<securityMode>WPA2-personal</securityMode>\n<WPA>\n"
                                    "<algorithmType>TKIP/AES</algorithmType>\n<sharedKey></sharedKey>\n"
                                    "<wpaKeyLength>0</wpaKeyLength>\n</WPA>\n</WirelessSecurity>\n")
    return 404, xml("ResponseStatus", "<statusCode>4</statusCode>\n<statusString>Invalid Operation</statusString>\n")


def serve(conn):
    for method, target, headers, body in stubkit.http_requests(conn):
        auth = authorised(method, headers)
        stubkit.log(args.log, {"method": method, "target": target, "body_hex": body.hex(),
                               "auth": auth or "challenged", "content_type": headers.get("content-type", "-")})
        extra = [("Content-Type", "application/xml")]
        failing = auth is not None and args.fail and args.fail_on in target
        if auth is None:
            status, reply = 401, b"<html>401 Unauthorized</html>"
            extra.append(("WWW-Authenticate", challenge()))
        elif failing and args.fail == "close":
            return
        elif failing and args.fail in ("401", "404", "500"):
            status, reply = int(args.fail), xml("ResponseStatus", "<statusString>failed</statusString>\n")
        elif failing and args.fail == "notxml":
            status, reply = 200, b"this is not < xml &"
        else:
            status, reply = resource(method, target)
        if auth is not None:
            time.sleep(args.slow)
        stubkit.http_reply(conn, status, reply, extra, args.piece)


stubkit.serve_tcp(args.port, serve, port_file=args.port_file)
