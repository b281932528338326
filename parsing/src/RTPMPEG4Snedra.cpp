#include "RTPMPEG4Snedra.h"

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 2048;

bool start_code(const std::uint8_t* p, int n) { return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Visual object sequence, visual object, video object or video object layer
// headers (ISO/IEC 14496-2 6.2): what a decoder needs before the first VOP.
bool configuration_code(int code) { return code <= 0x2F || code == 0xB0 || code == 0xB5; }
}  // namespace

RTPMPEG4Snedra::RTPMPEG4Snedra() : RtpSnedra(&RTPMPEG4Snedra::sample_type, false) {
    m_usersampleformat = KLR_VF_MPEG4;
    m_gapTrace = "RTP Sequence Number mismatch. Discarding packets\n";
}

RTPMPEG4Snedra::~RTPMPEG4Snedra() { Stop(); }

// The coding type of the first VOP (ISO/IEC 14496-2 6.2.5): 0 I, 1 P, 2 B,
// 3 S; -1 when the data holds no whole VOP header.
int first_vop_type(const std::uint8_t* d, int n) {
    for (int i = 0; i + 4 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) return d[i + 4] >> 6;
    return -1;
}

int RTPMPEG4Snedra::frame_type(const std::uint8_t* d, int n) {
    // What a decoder can start at is told by the picture, not by the
    // configuration headers in front of it.
    // A frame without any VOP header (configuration headers sent on their
    // own) is told by its first start code.
    const int vop = first_vop_type(d, n);
    if (vop > 0) return 3;
    if (start_code(d, n) && configuration_code(d[3])) return 1;
    return vop == 0 || (start_code(d, n) && d[3] == 0xB3) ? 2 : 3;
}

int RTPMPEG4Snedra::sample_type(const CBufferedFrame& frame) {
    switch (frame.type) {
        case 1: return 0;
        case 2: return 1;
        default: return 2;
    }
}

bool RTPMPEG4Snedra::_payloadtypeok(const RtpPacket& pkt) {
    // RTCP (payload types 200 to 204 with the marker bit) on the media port.
    return pkt.payloadtype < 72 || pkt.payloadtype > 76;
}

void RTPMPEG4Snedra::_onreset() { m_restart = false; }

int RTPMPEG4Snedra::_packet(RtpPacket& pkt) {
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;

    if (m_waitKey) {
        // Decoding can start only at a configuration header, a group of
        // VOPs or an I-VOP, at the join as after a loss: a P-VOP first would
        // decode against a picture the decoder never had.
        _emptyframe();
        if (!start_code(p, n)) return 0;
        const int code = p[3];
        const bool config = configuration_code(code);
        const bool key = config || code == 0xB3 || (code == 0xB6 && n > 4 && p[4] < 64);
        if (!key) return 0;
        m_frame->timestamp = pkt.timestamp64;
        if (!config) {
            // Joined in the middle of a group: the session's configuration
            // goes in front; without one the stream's own headers are awaited.
            const BlockBytes block = block_bytes(pkt.aux, BlockKind::kConfiguration);
            if (block.length == 0 && !m_started) return 0;
            if (block.length > 0 && !m_frame->Append(block.bytes, static_cast<std::size_t>(block.length), kGrowStep))
                return 0;
        }
        m_restart = true;
        m_waitKey = false;
    }
    if (m_frame->length == 0) m_frame->timestamp = pkt.timestamp64;
    const int capacity = m_frame->capacity;
    if (!_room(static_cast<std::size_t>(n), kGrowStep)) {
        _resync();
        return 0;
    }
    if (m_frame->capacity != capacity) trace("Resize RTP buff %d\n", m_frame->capacity);
    m_frame->Put(p, static_cast<std::size_t>(n));
    if (!pkt.marker) return 0;
    const int type = frame_type(m_frame->data, m_frame->length);
    if (m_restart && type == 3) {
        // Configuration headers in front of a P-VOP: nothing to start
        // from yet.
        m_restart = false;
        _emptyframe();
        m_waitKey = true;
        return 0;
    }
    _pushframe(type);
    m_restart = false;
    return 1;
}

}  // namespace cvn::snedra
