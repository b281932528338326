#!/usr/bin/python3
"""Depayloads a packet dump of tests/peers/rtsp_server.py (--dump: 4-byte
big-endian length + RTP packet) with GStreamer's own depayloader, as the
independent reference of what the camera sent.

    /usr/bin/python3 depay_dump.py DUMP ENCODING PAYLOAD_TYPE OUT [CAPS]

ENCODING is H264, H265, H263 or JPEG. OUT receives one record per buffer
the depayloader outputs (H.264/H.265 NAL units in Annex B form, H.263
pictures, JPEG files): a 4-byte big-endian length and the bytes. NAL
units are left for the decoder to join into pictures: the test camera
repeats AUD, SPS and PPS in front of every IDR slice, where any access-unit
cutter (h264parse, ffmpeg's parser) would split its pictures.
CAPS names a file with the payloader's caps (rtsp_server.py --dump): the
parameter sets of a stream that carries them only in the SDP come from its
sprop-* fields, as a client takes them from the SDP.
"""
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    dump, encoding, pt, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    Gst.init(None)
    caps = f"application/x-rtp,media=video,clock-rate=90000,encoding-name={encoding},payload={pt}"
    if len(sys.argv) > 5:
        caps = open(sys.argv[5]).read().strip()
    tail = {
        "H264": "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=nal",
        "H265": "rtph265depay ! video/x-h265,stream-format=byte-stream,alignment=nal",
        "JPEG": "rtpjpegdepay",
        "H263": "rtph263depay",
    }[encoding]
    pipeline = Gst.parse_launch(
        f"appsrc name=src format=time ! {tail} ! appsink name=sink sync=false emit-signals=true"
    )
    src = pipeline.get_by_name("src")
    src.set_property("caps", Gst.Caps.from_string(caps))
    sink = pipeline.get_by_name("sink")
    records = open(out, "wb")

    def on_sample(appsink):
        buf = appsink.emit("pull-sample").get_buffer()
        data = buf.extract_dup(0, buf.get_size())
        records.write(struct.pack(">I", len(data)) + data)
        return Gst.FlowReturn.OK

    sink.connect("new-sample", on_sample)
    pipeline.set_state(Gst.State.PLAYING)
    data = open(dump, "rb").read()
    i = 0
    while i + 4 <= len(data):
        (n,) = struct.unpack(">I", data[i : i + 4])
        src.emit("push-buffer", Gst.Buffer.new_wrapped(data[i + 4 : i + 4 + n]))
        i += 4 + n
    src.emit("end-of-stream")
    msg = pipeline.get_bus().timed_pop_filtered(30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    records.close()
    if msg is None or msg.type == Gst.MessageType.ERROR:
        sys.exit("depayloading failed" + (f": {msg.parse_error()[0].message}" if msg else ""))


if __name__ == "__main__":
    main()
