#include "RTPH263Snedra.h"

#include "H263Picture.h"

#include <cvnkit/platform/trace.h>

#include <cstdint>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 10240;
}  // namespace

RTPH263Snedra::RTPH263Snedra() : RtpSnedra(&RTPH263Snedra::sample_type, false, true) { m_usersampleformat = KLR_VF_H263; }

RTPH263Snedra::~RTPH263Snedra() { Stop(); }

int RTPH263Snedra::sample_type(const CBufferedFrame& frame) { return frame.type == 2 ? 1 : 2; }

// The H.263 bits of one packet and how they join the picture.
struct H263Payload {
    const std::uint8_t* bits = nullptr;
    int length = 0;
    int sbit = 0;         // leading bits of the first byte that belong to the previous packet
    int ebit = 0;         // trailing bits of the last byte that are not this packet's
    bool startCode = false;  // two zero bytes to put in front (RFC 4629 P bit)
};

// RFC 2190 section 5: mode A (F = 0) has 4 header bytes, mode B (F = 1,
// P = 0) 8, mode C (F = 1, P = 1) 12.
static bool rfc2190(const std::uint8_t* p, int n, H263Payload& out) {
    if (n < 4) return false;
    const int header = !(p[0] & 0x80) ? 4 : !(p[0] & 0x40) ? 8 : 12;
    if (n <= header) return false;
    out = {p + header, n - header, (p[0] >> 3) & 7, p[0] & 7, false};
    return true;
}

// RFC 4629 section 5.1: 16-bit header (P, V, PLEN, PEBIT), an optional VRC
// byte and PLEN bytes of repeated picture header.
static bool rfc4629(const std::uint8_t* p, int n, H263Payload& out) {
    if (n < 2) return false;
    const bool startCode = p[0] & 0x04;
    const int header = 2 + ((p[0] >> 1) & 1) + (((p[0] & 1) << 5) | (p[1] >> 3));
    if (n < header || (n == header && !startCode)) return false;
    out = {p + header, n - header, 0, 0, startCode};
    return true;
}

bool RTPH263Snedra::_unwrap(void* aux, void* data, int length, RtpPacket& pkt) {
    const auto* a = static_cast<const std::uint8_t*>(aux);
    const auto* d = static_cast<const std::uint8_t*>(data);
    m_bosch = false;
    if (!d || length <= 0) return false;
    const auto ad = reinterpret_cast<std::uintptr_t>(a), dd = reinterpret_cast<std::uintptr_t>(d);
    if (a && dd >= ad + 12 && dd - ad <= 65536) {
        // Bosch: aux the packet, data its bitstream behind the RFC 2190
        // header the streamer removed.
        if (!read_rtp_header(a, pkt)) return false;
        int n = length;
        if (a[0] & 0x20) {  // padding ends the packet, so it ends the data
            const int pad = d[n - 1];
            if (pad == 0 || pad >= n) return false;
            n -= pad;
        }
        pkt.payload = d;
        pkt.length = n;
        m_bosch = true;
        return true;
    }
    // RTSP family: data the packet, the payload header still in place.
    return unwrap_rtp(aux, data, length, pkt);
}

bool RTPH263Snedra::_payloadtypeok(const RtpPacket& pkt) {
    // Static type 34 is RFC 2190, dynamic types carry RFC 4629; the Bosch
    // streamer checked its own.
    return m_bosch || pkt.payloadtype == 34 || RtpSnedra::_payloadtypeok(pkt);
}

int RTPH263Snedra::_packet(RtpPacket& pkt) {
    H263Payload h;
    if (m_bosch) {
        h = {pkt.payload, pkt.length, 0, 0, false};
    } else {
        const bool ok = pkt.payloadtype == 34 ? rfc2190(pkt.payload, pkt.length, h) : rfc4629(pkt.payload, pkt.length, h);
        if (!ok) return _drop(Drop::kMalformed, pkt);
    }
    if (m_frame->length == 0) {
        m_frame->timestamp = pkt.timestamp64;
        // A picture starts byte-aligned: a packet sharing a byte with one we
        // do not hold continues a lost picture.
        if (h.sbit) {
            _resync();
            return 0;
        }
    }
    if (!_room(static_cast<std::size_t>(h.length) + 2, kGrowStep)) {
        _resync();
        return 0;
    }
    if (h.startCode) {
        static constexpr std::uint8_t kZeros[2] = {0, 0};
        m_frame->Put(kZeros, 2);
    }
    if (h.sbit && h.length > 0) {
        // The first byte completes the last one of the previous packet.
        m_frame->data[m_frame->length - 1] |= static_cast<std::uint8_t>(h.bits[0] & (0xFF >> h.sbit));
        ++h.bits;
        --h.length;
    }
    m_frame->Put(h.bits, static_cast<std::size_t>(h.length));
    if (h.ebit && m_frame->length > 0)
        m_frame->data[m_frame->length - 1] &= static_cast<std::uint8_t>(0xFF << h.ebit);
    if (!pkt.marker) return 0;

    const bool picture = h263_picture_start(m_frame->data, m_frame->length);
    const bool intra = picture && h263_intra(m_frame->data, m_frame->length);
    // Pictures that lost their start, and inter pictures before the first
    // intra picture, cannot be decoded.
    if (!picture || (m_waitKey && !intra)) {
        _emptyframe();
        return 0;
    }
    m_waitKey = false;
    _pushframe(intra ? 2 : 3);
    return 1;
}

}  // namespace cvn::snedra
