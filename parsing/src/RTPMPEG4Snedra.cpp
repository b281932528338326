#include "RTPMPEG4Snedra.h"

#include <platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 2048;

bool start_code(const std::uint8_t* p, int n) { return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Visual object sequence, visual object, video object or video object layer
// headers (ISO/IEC 14496-2 6.2): what a decoder needs before the first VOP.
bool configuration_code(int code) { return code <= 0x2F || code == 0xB0 || code == 0xB5; }
}  // namespace

RTPMPEG4Snedra::RTPMPEG4Snedra() : RtpSnedra(&RTPMPEG4Snedra::sample_type) { m_usersampleformat = KLR_VF_MPEG4; }

RTPMPEG4Snedra::~RTPMPEG4Snedra() { Stop(); }

int RTPMPEG4Snedra::frame_type(const std::uint8_t* d, int n) {
    if (!start_code(d, n)) return 3;
    const int code = d[3];
    if (configuration_code(code)) return 1;
    if (code == 0xB3) return 2;                        // group of VOPs
    if (code == 0xB6) return n > 4 && d[4] < 64 ? 2 : 3;  // vop_coding_type 0: I-VOP
    return 3;
}

int RTPMPEG4Snedra::sample_type(const CBufferedFrame& frame) {
    switch (frame.type) {
        case 1: return 0;
        case 2: return 1;
        default: return 2;
    }
}

int RTPMPEG4Snedra::ReceiveSample(void* aux, void* data, int length) {
    RtpPacket pkt;
    if (!unwrap_rtp(aux, data, length, pkt)) return 0;
    // RTCP (payload types 200 to 204 with the marker bit) on the media port.
    if (pkt.payloadtype >= 72 && pkt.payloadtype <= 76) return 0;
    bool lost = false;
    if (!_follow(pkt, false, lost, "RTP Sequence Number mismatch. Discarding packets\n")) return 0;
    if (lost) m_inFrame = false;
    const std::uint64_t ts = pkt.timestamp64;
    if (!_haveframe()) {
        m_inFrame = false;
        return 0;
    }
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;
    if (n <= 0) return 0;

    if (!m_inFrame) {
        // A frame begins at a start code; without the configuration headers
        // in band the stream's configuration block goes first (a stream
        // joined in the middle of a group of VOPs).
        _emptyframe();
        if (!start_code(p, n)) return 0;
        if (!configuration_code(p[3])) {
            const BlockBytes config = block_bytes(pkt.aux, BlockKind::kConfiguration);
            if (config.length == 0) return 0;
            if (!m_frame->Append(config.bytes, static_cast<std::size_t>(config.length), kGrowStep)) return 0;
        }
        m_inFrame = true;
    }
    if (m_frame->length == 0) m_frame->timestamp = ts;
    const int capacity = m_frame->capacity;
    if (!_room(static_cast<std::size_t>(n), kGrowStep)) {
        m_inFrame = false;
        return 0;
    }
    if (m_frame->capacity != capacity) trace("Resize RTP buff %d\n", m_frame->capacity);
    m_frame->Put(p, static_cast<std::size_t>(n));
    if (!pkt.marker) return 0;
    _pushframe(frame_type(m_frame->data, m_frame->length));
    return 1;
}

}  // namespace cvn::snedra
