// RTP fixed header (RFC 3550 §5.1) helpers shared by the receive paths.
#pragma once

#include <cstdint>

namespace cvn::tarnel {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline constexpr int kRtpHeaderSize = 12;

// Offset of the payload in an RTP packet of len bytes: 12 + 4 x CSRC count,
// plus 4 + 4 x length of the header extension when the X bit is set. -1 when
// the packet is shorter than its own header, or when the P bit is set and
// the padding count (last byte, RFC 3550 §5.1) is 0 or reaches into the
// header: nothing of such a packet is payload.
inline int rtp_payload_offset(const std::uint8_t* pkt, int len) {
    if (!pkt || len < kRtpHeaderSize) return -1;
    int off = kRtpHeaderSize + 4 * (pkt[0] & 0x0F);
    if (pkt[0] & 0x10) {
        if (off + 4 > len) return -1;
        off += 4 + 4 * be16(pkt + off + 2);
    }
    if (off > len) return -1;
    if (pkt[0] & 0x20) {
        int pad = pkt[len - 1];
        if (pad == 0 || off + pad > len) return -1;
    }
    return off;
}

inline std::uint32_t rtp_ssrc(const std::uint8_t* pkt) { return be32(pkt + 8); }

}  // namespace cvn::tarnel
