#include "RTPH263Snedra.h"

#include "H263Picture.h"

#include <platform/trace.h>

#include <cstdint>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 10240;
}  // namespace

RTPH263Snedra::RTPH263Snedra() : RtpSnedra(&RTPH263Snedra::sample_type) { m_usersampleformat = KLR_VF_H263; }

RTPH263Snedra::~RTPH263Snedra() { Stop(); }

int RTPH263Snedra::sample_type(const CBufferedFrame& frame) { return frame.type == 2 ? 1 : 2; }

int RTPH263Snedra::ReceiveSample(void* aux, void* data, int length) {
    const auto* packet = static_cast<const std::uint8_t*>(aux);
    const auto* d = static_cast<const std::uint8_t*>(data);
    if (!packet || !d || length <= 0) return 0;
    // The bitstream lies inside the packet, behind at least the 12-byte RTP
    // header: only then may the header be read.
    const auto offset = reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(packet);
    if (reinterpret_cast<std::uintptr_t>(d) < reinterpret_cast<std::uintptr_t>(packet) + 12 || offset > 65536)
        return 0;
    RtpPacket pkt;
    if (!read_rtp_header(packet, pkt)) return 0;
    int n = length;
    if (packet[0] & 0x20) {  // padding ends the packet, so it ends the data
        const int pad = d[n - 1];
        if (pad == 0 || pad > n) return 0;
        n -= pad;
        if (n == 0) return 0;
    }
    bool lost = false;
    if (!_follow(pkt, false, lost, "RTP Sequence Number mismatch. Discarding picture\n")) return 0;
    if (lost) m_waitIntra = true;
    const std::uint64_t ts = pkt.timestamp64;
    if (!_haveframe()) {
        m_waitIntra = true;
        return 0;
    }
    if (m_frame->length == 0) m_frame->timestamp = ts;
    if (!_room(static_cast<std::size_t>(n), kGrowStep)) {
        m_waitIntra = true;
        return 0;
    }
    m_frame->Put(d, static_cast<std::size_t>(n));
    if (!pkt.marker) return 0;

    const bool picture = h263_picture_start(m_frame->data, m_frame->length);
    const bool intra = picture && h263_intra(m_frame->data, m_frame->length);
    // Pictures that lost their start, and inter pictures before the first
    // intra picture, cannot be decoded.
    if (!picture || (m_waitIntra && !intra)) {
        _emptyframe();
        return 0;
    }
    m_waitIntra = false;
    _pushframe(intra ? 2 : 3);
    return 1;
}

}  // namespace cvn::snedra
