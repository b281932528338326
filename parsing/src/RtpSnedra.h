// Shared work of the RTP depacketisers: reading the RTP header of what the
// streamer delivers, sequence numbers, 64-bit time stamps, the frame being
// assembled and the delivery step. The payload formats live in the classes
// derived from it.
#pragma once

#include <snedra.h>

#include <platform/trace.h>

#include <cstddef>
#include <cstdint>

namespace cvn::snedra {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// One RTP packet as the streamer delivered it (RFC 3550 section 5.1).
struct RtpPacket {
    const std::uint8_t* packet = nullptr;
    const std::uint8_t* payload = nullptr;  // after CSRCs and header extension
    int length = 0;                         // payload bytes, padding removed
    std::uint8_t payloadtype = 0;
    bool marker = false;
    std::uint16_t sequence = 0;             // as sent (network order)
    std::uint32_t timestamp = 0;
    std::uint64_t timestamp64 = 0;          // extended by the parser
    // A parameter-set or configuration block the streamer passed as aux, or
    // null when aux was the payload pointer.
    const std::uint8_t* aux = nullptr;
};

// How the streamer's block counts its length word.
enum class BlockKind {
    kParameterSets,  // H.264, H.265: the word counts the whole block, itself included
    kConfiguration,  // MPEG-4 part 2: the word counts the bytes after it
};

// The bytes of a streamer's block after its length word; empty unless the
// word is plausible for a block of at most 512 bytes.
struct BlockBytes {
    const std::uint8_t* bytes = nullptr;
    int length = 0;
};
BlockBytes block_bytes(const std::uint8_t* aux, BlockKind kind);

// Reads the fixed RTP header (also in front of an already separated
// payload: the Bosch H.263 form, aux the packet, data its payload).
inline bool read_rtp_header(const std::uint8_t* p, RtpPacket& out) {
    if (!p || (p[0] >> 6) != 2) return false;
    out.packet = p;
    out.marker = (p[1] & 0x80) != 0;
    out.payloadtype = p[1] & 0x7F;
    out.sequence = be16(p + 2);
    out.timestamp = be32(p + 4);
    return true;
}

// Splits one call of the streamer's video callback into header and payload
// (see tarnel.h for what each source passes). False when it carries no valid
// RTP packet. Inline: it runs for every packet.
inline bool unwrap_rtp(void* aux, void* data, int length, RtpPacket& out) {
    const auto* d = static_cast<const std::uint8_t*>(data);
    const auto* a = static_cast<const std::uint8_t*>(aux);
    // A datagram under 12 bytes reaches us whole as "payload" (aux == data):
    // no RTP packet.
    if (!d || length < 0 || a == d) return false;
    if (!read_rtp_header(d, out)) return false;

    // Bosch H.264 (aux null) and the Sony stream (aux at 12) pass 12 bytes
    // plus length whatever the header holds; the RTSP family passes the
    // length after the full header it parsed.
    const bool fixed = !a || a == d + 12;
    std::size_t header = 12 + 4 * static_cast<std::size_t>(d[0] & 0x0F);
    const bool extension = d[0] & 0x10;
    std::size_t total = fixed ? 12 + static_cast<std::size_t>(length) : 0;
    if (fixed && header + (extension ? 4 : 0) > total) return false;
    if (extension) header += 4 + 4 * static_cast<std::size_t>(be16(d + header + 2));
    if (fixed) {
        if (header > total) return false;
    } else {
        total = header + static_cast<std::size_t>(length);
    }
    std::size_t n = total - header;
    if (d[0] & 0x20) {  // padding: its count is the packet's last byte
        if (n == 0) return false;
        const std::size_t pad = d[total - 1];
        if (pad == 0 || pad > n) return false;
        n -= pad;
    }
    out.payload = d + header;
    out.length = static_cast<int>(n);
    out.aux = (!fixed && a != d + header) ? a : nullptr;
    return true;
}

class RtpSnedra : public CVN_Snedra {
public:
    int Initialize() override;

protected:
    using SampleTypeFn = int (*)(const CBufferedFrame& frame);
    explicit RtpSnedra(SampleTypeFn sampletype) : m_sampletypefn(sampletype) {}

    int ParseSample() override;
    // Per-class state to clear when the buffer is (re)configured.
    virtual void _onreset() {}

    enum class Seq { kFirst, kNext, kDuplicate, kLate, kGap };
    // Follows the sequence numbers. With byteOrder the first step decides
    // whether the sender swaps their bytes (some cameras do). Duplicates and
    // late packets are for the caller to drop; kGap means packets were lost.
    Seq _sequence(std::uint16_t sequence, bool byteOrder) {
        if (m_haveSeq && m_seqOrder != 2 && sequence == static_cast<std::uint16_t>(m_lastSeq + 1) &&
            (m_seqOrder == 1 || !byteOrder)) {
            m_lastSeq = sequence;  // the common case
            return Seq::kNext;
        }
        return _sequenceslow(sequence, byteOrder);
    }
    // Follows the packet's sequence number and extends its time stamp
    // (pkt.timestamp64). False for a duplicate or a late packet: drop it.
    // After a loss the frame in progress is emptied, lossTrace written and
    // `lost` set: each format restarts its own way.
    bool _follow(RtpPacket& pkt, bool byteOrder, bool& lost, const char* lossTrace) {
        const Seq s = _sequence(pkt.sequence, byteOrder);
        if (s == Seq::kDuplicate || s == Seq::kLate) return false;
        lost = s == Seq::kGap;
        if (lost) {
            cvn::platform::trace("%s", lossTrace);
            cvn::platform::trace("  RTP packet %u (payload type %u) after a gap\n", pkt.sequence, pkt.payloadtype);
            _emptyframe();
        }
        pkt.timestamp64 = _timestamp64(pkt.timestamp);
        return true;
    }
    // The 64-bit time stamp of a packet: the 32-bit stamp extended across
    // wraps by the signed step from the previous packet.
    std::uint64_t _timestamp64(std::uint32_t ts) {
        if (m_haveTs && ts == m_lastTs) return static_cast<std::uint64_t>(m_extTs);
        return _timestamp64slow(ts);
    }

    // Takes a free frame when none is being assembled; false when the pool
    // has none for now.
    bool _haveframe() {
        if (!m_frame) m_frame = m_framebuffer.GetFreeFrame();
        return m_frame != nullptr;
    }
    void _emptyframe();
    // Makes room for n more bytes (growing by step, with headroom); on
    // overflow of the frame cap empties the frame and returns false.
    bool _room(std::size_t n, std::size_t step, std::size_t headroom = 0) {
        if (static_cast<std::size_t>(m_frame->length) + n <= static_cast<std::size_t>(m_frame->capacity)) return true;
        return _grow(n, step, headroom);
    }
    // Pushes the frame being assembled with its type and takes a new one. A
    // push refused by an aborted buffer returns the frame to the pool.
    void _pushframe(int type);

    CBufferedFrame* m_frame = nullptr;
    bool m_started = false;  // a frame has been pushed since Initialize

private:
    Seq _sequenceslow(std::uint16_t sequence, bool byteOrder);
    std::uint64_t _timestamp64slow(std::uint32_t ts);
    bool _grow(std::size_t n, std::size_t step, std::size_t headroom);

    SampleTypeFn m_sampletypefn;
    bool m_haveSeq = false;
    std::uint16_t m_lastSeq = 0;
    int m_seqOrder = 0;  // 0 undecided, 1 network order, 2 swapped
    bool m_haveTs = false;
    std::uint32_t m_lastTs = 0;
    std::int64_t m_extTs = 0;
};

}  // namespace cvn::snedra
