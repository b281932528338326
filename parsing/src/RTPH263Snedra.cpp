#include "RTPH263Snedra.h"

#include "H263Picture.h"

#include <platform/trace.h>

#include <cstdint>
#include <utility>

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
    // The RTSP family hands the packet as data and its payload as aux.
    const bool rtspForm = packet > d;
    if (rtspForm) std::swap(packet, d);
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
    if (rtspForm && !_strip2190(d, n)) return 0;
    switch (_sequence(pkt.sequence, false)) {
        case Seq::kDuplicate:
        case Seq::kLate:
            return 0;
        case Seq::kGap:
            trace("RTP Sequence Number mismatch. Discarding picture\n");
            _emptyframe();
            m_waitIntra = true;
            break;
        default:
            break;
    }
    const std::uint64_t ts = _timestamp64(pkt.timestamp);
    if (!_haveframe()) {
        m_waitIntra = true;
        return 0;
    }
    if (m_frame->length == 0) m_frame->timestamp = ts;
    if (rtspForm && m_sbitMerge && m_frame->length > 0) {
        // RFC 2190 5: the first SBIT bits of this payload were sent in the
        // last byte of the previous one.
        m_frame->data[m_frame->length - 1] |= static_cast<std::uint8_t>(d[0] & (0xFF >> m_sbit));
        ++d;
        --n;
    }
    m_sbitMerge = false;
    if (n <= 0) return 0;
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

bool RTPH263Snedra::_strip2190(const std::uint8_t*& d, int& n) {
    if (n < 4) return false;
    // F and P choose mode A (4 bytes), B (8) or C (12).
    const int header = !(d[0] & 0x80) ? 4 : !(d[0] & 0x40) ? 8 : 12;
    if (n <= header) return false;
    m_sbit = (d[0] >> 3) & 7;
    m_sbitMerge = m_sbit != 0;
    d += header;
    n -= header;
    return true;
}

}  // namespace cvn::snedra
