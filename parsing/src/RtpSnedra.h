// Shared work of the RTP depacketisers: the entry step every packet takes
// (unwrap what the streamer delivered, payload type, sequence numbers, 64-bit
// time stamps, the wait for a key unit after a loss), the frame being
// assembled, the reasons packets are dropped, and the delivery step. The
// payload formats live in the classes derived from it and see only packets
// that passed the entry step.
#pragma once

#include <cvnkit/snedra.h>

#include <brevik_ratelimit.h>
#include <cvnkit/byteio.h>
#include <rtpheader.h>

#include <cstddef>
#include <cstdint>

namespace cvn::snedra {

using cvn::be16;
using cvn::be24;
using cvn::be32;

// One RTP packet as the streamer delivered it (RFC 3550 section 5.1).
struct RtpPacket {
    const std::uint8_t* packet = nullptr;
    const std::uint8_t* payload = nullptr;  // after CSRCs and header extension
    int length = 0;                         // payload bytes, padding removed
    std::uint8_t payloadtype = 0;
    bool marker = false;
    bool lost = false;                      // packets were lost right before this one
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

// Reads the fixed RTP header only (the Bosch H.263 form: aux the packet,
// data its payload behind the RFC 2190 header the streamer removed).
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
[[gnu::always_inline]] inline bool unwrap_rtp(void* aux, void* data, int length, RtpPacket& out) {
    const auto* d = static_cast<const std::uint8_t*>(data);
    const auto* a = static_cast<const std::uint8_t*>(aux);
    // A datagram under 12 bytes reaches us whole as "payload" (aux == data):
    // no RTP packet. No datagram carries 64 KiB.
    if (!d || length < 0 || length > 0x10000 || a == d) return false;
    if ((d[0] >> 6) != 2) return false;
    out.sequence = be16(d + 2);  // for the drop reason, should the rest be bad
    // Bosch H.264 (aux null) and the Sony stream (aux at 12) pass 12 bytes
    // plus length whatever the header holds; the RTSP family passes the
    // length after the full header it parsed (and checked against the
    // datagram), so the header's own lengths give the packet's end.
    const bool fixed = !a || a == d + 12;
    int total = cvn::rtp::kHeaderSize + length;
    if (!fixed) {
        int header = cvn::rtp::kHeaderSize + 4 * (d[0] & 0x0F);
        if (d[0] & 0x10) header += 4 + 4 * be16(d + header + 2);
        total = header + length;
    }
    cvn::rtp::Header h;
    if (!cvn::rtp::read_header(d, total, h)) return false;
    out.packet = d;
    out.marker = h.marker;
    out.payloadtype = h.payloadtype;
    out.sequence = h.sequence;
    out.timestamp = h.timestamp;
    out.payload = d + h.payload;
    out.length = h.length;
    out.aux = (!fixed && a != out.payload) ? a : nullptr;
    return true;
}

// Why a packet was dropped; each reason is logged at most once a second per
// parser.
enum class Drop { kMalformed, kPayloadType, kDuplicate, kLate, kFragment, kOversize, kCount };

class RtpSnedra : public CVN_Snedra {
public:
    int Initialize() override;
    // The entry step: unwrap, payload type, sequence and time stamp, then
    // the format's _packet. Formats do not override it.
    int ReceiveSample(void* aux, void* data, int length) final;

    // Test and fuzz seam: configures the buffer like Initialize but starts no
    // delivery thread; every frame is then handed to the callback on the
    // thread that feeds ReceiveSample, before ReceiveSample returns.
    int InitializeSynchronous();

protected:
    using SampleTypeFn = int (*)(const CBufferedFrame& frame);
    // byteOrder: the first sequence step decides whether the sender swaps
    // the bytes of its sequence numbers (some cameras do).
    // ownUnwrap: the class overrides _unwrap.
    RtpSnedra(SampleTypeFn sampletype, bool byteOrder, bool ownUnwrap = false)
        : m_sampletypefn(sampletype), m_byteOrder(byteOrder), m_ownUnwrap(ownUnwrap) {}

    int ParseSample() override;
    // Per-class state to clear when the buffer is (re)configured.
    virtual void _onreset() {}
    // Splits the streamer's block into header and payload, for a class made
    // with ownUnwrap (the others get unwrap_rtp). False: drop as malformed.
    virtual bool _unwrap(void* aux, void* data, int length, RtpPacket& pkt) {
        return unwrap_rtp(aux, data, length, pkt);
    }
    // Whether a packet whose payload type is not the stream's is taken all
    // the same (the stream's own always is). A parser that was not told its
    // payload type (-1) takes the first packet's.
    virtual bool _payloadtypeok(const RtpPacket& pkt) {
        if (m_payloadtype < 0) m_payloadtype = pkt.payloadtype;
        return pkt.payloadtype == (m_payloadtype & 0x7F);
    }
    // After a loss (or when no frame was free): the frame in progress is
    // gone and m_waitKey is set; each format clears its own state.
    virtual void _onloss() {}
    // One packet that passed the entry step, with a payload and a frame to
    // fill. Result as ReceiveSample's.
    virtual int _packet(RtpPacket& pkt) = 0;

    // Logs a dropped packet (rate-limited) and returns 0.
    int _drop(Drop why, const RtpPacket& pkt);
    // The frame is lost and decoding must restart at a key unit.
    void _resync() {
        m_waitKey = true;
        _onloss();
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

    // The format's own trace line for a sequence gap (null: a generic one
    // naming the packet).
    const char* m_gapTrace = nullptr;
    CBufferedFrame* m_frame = nullptr;
    bool m_started = false;  // a frame has been pushed since Initialize
    bool m_waitKey = true;   // decoding must restart: only a key unit is taken
    const RtpPacket* m_current = nullptr;  // the packet being handled, for drop reasons

private:
    enum class Seq { kFirst, kNext, kDuplicate, kLate, kGap };
    // Follows the sequence numbers. Duplicates and late packets are for the
    // caller to drop; kGap means packets were lost.
    Seq _sequence(std::uint16_t sequence) {
        if (m_haveSeq && m_seqOrder != 2 && sequence == static_cast<std::uint16_t>(m_lastSeq + 1) &&
            (m_seqOrder == 1 || !m_byteOrder)) {
            m_lastSeq = sequence;  // the common case
            return Seq::kNext;
        }
        return _sequenceslow(sequence);
    }
    Seq _sequenceslow(std::uint16_t sequence);
    std::uint64_t _timestamp64slow(std::uint32_t ts);
    bool _grow(std::size_t n, std::size_t step, std::size_t headroom);
    void _reset(bool synchronous);
    // Synchronous mode: hands the frames due to the callback; how many.
    int _drain();

    SampleTypeFn m_sampletypefn;
    const bool m_byteOrder;
    const bool m_ownUnwrap;
    bool m_synchronous = false;
    bool m_haveSeq = false;
    std::uint16_t m_lastSeq = 0;
    int m_seqOrder = 0;  // 0 undecided, 1 network order, 2 swapped
    bool m_haveTs = false;
    std::uint32_t m_lastTs = 0;
    std::int64_t m_extTs = 0;
    cvn::log::RateLimit m_dropLimit[static_cast<int>(Drop::kCount)];  // a line a second per reason
};

}  // namespace cvn::snedra
