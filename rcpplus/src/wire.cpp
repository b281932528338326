// RCP+ frames, reply reassembly and the connect-primitive reply reader: the
// parts that read untrusted bytes, kept free of sockets so they can be fed
// directly.
#include <cvnkit/ulmar.h>

#include <cvnkit/byteio.h>
#include <brevik.h>

#include <cstdio>
#include <cstring>

namespace rcpplus::wire {

using cvn::be16;
using cvn::be32;
using cvn::put_be16;
using cvn::put_be32;

// Lays out a 4-byte prefix, the 16 header bytes that read_header takes apart, then the payload.
// Bad lengths, or a null payload with a length above 0, return false and leave out untouched.
bool build_frame(std::vector<std::uint8_t>& out, const RCPPHEADER& h, const void* payload, int length) {
    if (length < 0 || length > kMaxPayload || (length > 0 && !payload)) return false;
    out.assign(static_cast<std::size_t>(kFrameHeader + length), 0);
    std::uint8_t* p = out.data();
    p[0] = 0x03;
    p[1] = 0x00;
    // Counts the whole frame, prefix included: 3001 payload bytes give 3021. The field has 16
    // bits, so kMaxPayload plus the header must stay within 65535.
    put_be16(p + 2, static_cast<std::uint16_t>(kFrameHeader + length));
    put_be16(p + 4, h.tag);
    p[6] = h.datatype;
    p[7] = h.rw;
    p[8] = h.action;
    p[9] = 0;
    put_be16(p + 10, h.clientid);
    put_be32(p + 12, h.sessionid);
    put_be16(p + 16, h.numdesc);
    // Comes from the length argument; h.payloadlength is ignored.
    put_be16(p + 18, static_cast<std::uint16_t>(length));
    if (length > 0) std::memcpy(p + kFrameHeader, payload, static_cast<std::size_t>(length));
    return true;
}

// Expects p just behind the prefix with 16 readable bytes, so offsets are 4 lower than in
// build_frame: the tag is at 0 here and at 4 there.
RCPPHEADER read_header(const std::uint8_t* p) {
    RCPPHEADER h{};
    h.tag = be16(p);
    h.datatype = p[2];
    h.rw = p[3];
    h.action = p[4];
    h.reserved = p[5];
    h.clientid = be16(p + 6);
    h.sessionid = be32(p + 8);
    std::memcpy(&h.numdesc, p + 12, 2);  // stays in wire order
    h.payloadlength = be16(p + 14);
    return h;
}

FrameReader::FrameReader(Source source, void* ctx)
    : m_source(source), m_ctx(ctx), m_buf(new std::uint8_t[kFrameBuffer]) {}

int FrameReader::fill(int at, int n, bool retryTimeout) {
    while (n > 0) {
        int r = m_source(m_ctx, m_buf.get() + at, n);
        // A timeout (-100) is waited out only while no byte of a frame has arrived. Once one has,
        // it goes to the caller like an error.
        if (r == -100 && retryTimeout && at == 0) continue;
        if (r <= 0) return r;
        if (r > n) return -1;  // a source that claims more than it was asked for
        at += r;
        n -= r;
        retryTimeout = false;
    }
    return 1;
}

int FrameReader::next() {
    for (;;) {
        int r = fill(0, kFramePrefix, true);
        if (r <= 0) return r;
        const int length = be16(m_buf.get() + 2);
        if (length == 0) continue;
        if (length > kFramePrefix) {
            // The rest of a short frame is read before it is dropped, so the next prefix is found
            // in the right place: length 12 takes 8 more bytes.
            r = fill(kFramePrefix, length - kFramePrefix, false);
            if (r <= 0) return r;
        }
        if (length < kFrameHeader) {
            cvn::log::ilog_error("RCP+: frame of %d bytes is shorter than its header, dropped", length);
            ++m_dropped;
            continue;
        }
        m_header = read_header(m_buf.get() + kFramePrefix);
        // A frame of 30 bytes has room for 10 payload bytes. Announcing fewer is accepted,
        // announcing 11 would make users of the header read past the frame.
        if (m_header.payloadlength > length - kFrameHeader) {
            cvn::log::ilog_error("RCP+: frame of %d bytes announces %d payload bytes, dropped", length,
                                 m_header.payloadlength);
            ++m_dropped;
            continue;
        }
        return 1;
    }
}

void ReplyAssembler::reset() {
    m_payload.clear();
    m_first = true;
    m_header = {};
}

// Joins the fragments of one reply under the header of the first. Nothing is cleared on kComplete,
// so reset must run before the next reply is added.
ReplyAssembler::Result ReplyAssembler::add(const RCPPHEADER& h, const std::uint8_t* payload) {
    if (m_first) {
        m_header = h;
        m_first = false;
    }
    if (m_payload.size() + h.payloadlength > static_cast<std::size_t>(kMaxReply)) {
        cvn::log::ilog_error("RCP+: reply to tag 0x%04X exceeds %d bytes, dropped", h.tag, kMaxReply);
        // After this the next fragment would count as a first one, so the caller has to ignore the
        // rest of the oversized reply.
        reset();
        return kOverflow;
    }
    m_payload.insert(m_payload.end(), payload, payload + h.payloadlength);
    // Bit 0x80 of the action means more fragments follow. The kept header still carries it when a
    // reply came in several pieces.
    if (h.action & 0x80) return kMore;
    m_header.payloadlength = static_cast<std::uint16_t>(m_payload.size());
    return kComplete;
}

// Strips the RFC 2190 header and joins the byte that two packets may share. It changes payload in
// place, and out points into it.
bool H263Cutter::cut(std::uint8_t* payload, int length, std::uint8_t*& out, int& outLength) {
    if (!payload || length < 1) return false;
    const std::uint8_t h = payload[0];
    // First byte 0x00 gives a 4-byte header, 0x80 gives 8 and 0xC0 gives 12.
    const int header = (h & 0x80) ? ((h & 0x40) ? 12 : 8) : 4;
    int n = length - header;
    if (n <= 0) return false;
    std::uint8_t* p = payload + header;
    const int sbit = (h >> 3) & 7, ebit = h & 7;
    // With sbit 5 the low 3 bits are this packet's, and the high 5 come from the byte held back
    // last time. Merging precedes the next save because a one-byte payload is both first and last
    // byte.
    if (sbit > 0) p[0] = static_cast<std::uint8_t>((p[0] & (0xFF >> sbit)) | m_kept);
    m_kept = p[n - 1];
    // With ebit 3 the mask 0xF8 keeps the valid high bits, and the byte is withheld until the next
    // packet completes it.
    if (ebit > 0) {
        m_kept = static_cast<std::uint8_t>(m_kept & (0xFF << ebit));
        --n;
    }
    if (n <= 0) return false;
    out = p;
    outLength = n;
    return true;
}

MediaGrant read_media_entries(const std::uint8_t* payload, int length, int coder) {
    MediaGrant g;
    // Entries are 32 bytes and a partial one at the end is ignored: length 40 reads one entry.
    for (int at = 0; at + 32 <= length; at += 32) {
        const std::uint8_t* e = payload + at;
        const int medium = e[1];
        if (medium == 3) continue;
        if (medium != 1 && medium != 2) break;
        char addr[16];
        std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", e[12], e[13], e[14], e[15]);
        const int port = be16(e + 10);
        if (medium == 1) {
            g.videoStatus = e[2];
            // Without an entry for this coder, port, address and resolution keep their MediaGrant
            // defaults.
            if (e[16] == coder) {
                g.videoPort = port;
                g.videoAddress = addr;
                g.resolution = e[27];
            }
        } else {
            g.audioStatus = e[2];
            g.audioPort = port;
            g.audioAddress = addr;
        }
    }
    return g;
}

}  // namespace rcpplus::wire
