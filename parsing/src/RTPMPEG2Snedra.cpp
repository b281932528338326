#include "RTPMPEG2Snedra.h"

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 10240;
constexpr std::size_t kHeadroom = 1024;
constexpr int kIPicture = 1;

// Start code value at the start of the data, or -1.
int leading_code(const std::uint8_t* p, int n) { return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 ? p[3] : -1; }

// picture_coding_type of the first picture header in the data, or 0.
int picture_type(const std::uint8_t* p, int n) {
    for (int i = 0; i + 5 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0) return (p[i + 5] >> 3) & 7;
    return 0;
}
}  // namespace

RTPMPEG2Snedra::RTPMPEG2Snedra() : RtpSnedra(&RTPMPEG2Snedra::sample_type, true) {
    m_usersampleformat = KLR_VF_MPEG2;
    m_gapTrace = "Seq Error. Discard buff\n";
}

RTPMPEG2Snedra::~RTPMPEG2Snedra() { Stop(); }

void RTPMPEG2Snedra::_onreset() {
    m_header = {};
    m_fromKey = false;
    m_frameType = -1;
}

int RTPMPEG2Snedra::sample_type(const CBufferedFrame& frame) { return frame.type == 2 ? 1 : 2; }

void RTPMPEG2Snedra::_pushpicture() {
    const int type = m_frameType == 2 ? 2 : 3;
    m_frameType = -1;
    if (m_fromKey && type != 2) {
        // A sequence header in front of a P or B picture: still nothing a
        // decoder can start from.
        _emptyframe();
        m_waitKey = true;
        return;
    }
    m_fromKey = false;
    _pushframe(type);
}

int RTPMPEG2Snedra::_packet(RtpPacket& pkt) {
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;
    // Four header bytes and nothing after them: nothing to append.
    if (n <= 4) return 0;
    VideoHeader h;
    h.t = (p[0] >> 2) & 1;
    h.tr = (p[0] & 3) << 8 | p[1];
    h.an = p[2] >> 7;
    h.n = (p[2] >> 6) & 1;
    h.s = (p[2] >> 5) & 1;
    h.b = (p[2] >> 4) & 1;
    h.e = (p[2] >> 3) & 1;
    h.p = p[2] & 7;
    h.fbv = p[3] >> 7;
    h.bfc = (p[3] >> 4) & 7;
    h.ffv = (p[3] >> 3) & 1;
    h.ffc = p[3] & 7;
    const int skip = h.t ? 8 : 4;  // T: an MPEG-2 video-specific extension follows (3.4.1)
    if (n <= skip) return 0;
    m_header = h;
    const std::uint8_t* body = p + skip;
    const int bodyLength = n - skip;

    // Some payloaders (GStreamer's) leave S, B and P zero; the start code
    // that opens the payload tells the same.
    const int code = leading_code(body, bodyLength);
    const bool sequence = h.s || code == 0xB3;
    const bool begins = h.b || sequence || code == 0xB8 || code == 0x00 || (code >= 0x01 && code <= 0xAF);
    const bool picture = sequence || code == 0xB8 || code == 0x00;  // a picture's headers open the payload
    int ptype = h.p;
    if (!ptype && picture) ptype = picture_type(body, bodyLength);
    // Decoding restarts at a sequence header or at the start of an I
    // picture; a later slice of an I picture has lost its picture header.
    const bool key = sequence || (picture && ptype == kIPicture);

    const std::uint64_t ts = pkt.timestamp64;
    if (m_waitKey) {
        if (!key) {
            trace(pkt.lost ? "Discard on Seq Error\n" : "Discard\n");
            return 0;
        }
        m_waitKey = false;
        m_fromKey = true;
    }
    int result = 0;
    // Every slice begins with B set; only a new time stamp begins a new
    // picture (for senders that lose the marker bit).
    if (m_frame->length > 0 && begins && ts != m_frame->timestamp) {
        _pushpicture();
        result = 1;
        if (!m_frame) {
            _resync();
            return result;
        }
    }
    if (m_frame->length == 0) m_frame->timestamp = ts;
    if (m_frameType < 0 && ptype) m_frameType = ptype == kIPicture ? 2 : 3;
    if (!_room(static_cast<std::size_t>(bodyLength), kGrowStep, kHeadroom)) {
        _resync();
        return result;
    }
    m_frame->Put(body, static_cast<std::size_t>(bodyLength));
    // RFC 2250 3: the marker bit ends a picture.
    if (pkt.marker) {
        _pushpicture();
        result = 1;
    }
    return result;
}

}  // namespace cvn::snedra
