// The RTP fixed header (RFC 3550 §5.1), read once for every receive path:
// the streamers' receive loops and the depacketisers.
#pragma once

#include <cvnkit/byteio.h>

#include <cstddef>
#include <cstdint>

namespace cvn::rtp {

inline constexpr int kHeaderSize = 12;

struct Header {
    bool marker = false;
    std::uint8_t payloadtype = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    int payload = 0;  // offset of the payload: after CSRCs and extension
    int length = 0;   // payload bytes, padding removed
};

// Reads a packet of len bytes. False when it is no RTP version 2 packet,
// is shorter than its own header (CSRCs and extension included), or has
// the P bit set with a padding count (last byte) of 0 or reaching into the
// header: nothing of such a packet is payload.
inline bool read_header(const std::uint8_t* pkt, int len, Header& out) {
    if (!pkt || len < kHeaderSize || (pkt[0] >> 6) != 2) return false;
    int off = kHeaderSize + 4 * (pkt[0] & 0x0F);
    if (pkt[0] & 0x10) {
        if (off + 4 > len) return false;
        off += 4 + 4 * be16(pkt + off + 2);
    }
    if (off > len) return false;
    int n = len - off;
    if (pkt[0] & 0x20) {
        const int pad = pkt[len - 1];
        if (pad == 0 || pad > n) return false;
        n -= pad;
    }
    out.marker = (pkt[1] & 0x80) != 0;
    out.payloadtype = pkt[1] & 0x7F;
    out.sequence = be16(pkt + 2);
    out.timestamp = be32(pkt + 4);
    out.ssrc = be32(pkt + 8);
    out.payload = off;
    out.length = n;
    return true;
}

}  // namespace cvn::rtp
