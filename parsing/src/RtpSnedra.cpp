/*
 * Turns RTP packets, fed one at a time to ReceiveSample, into frames for the sample callback. Each
 * packet is unwrapped, checked for payload type, placed by its sequence number and given a 64-bit
 * time stamp; then the format's _packet appends its payload to m_frame and calls _pushframe when a
 * picture is complete. Frames pass through m_framebuffer, either to a delivery thread (Initialize)
 * or back out on the feeding thread through _drain (InitializeSynchronous). A gap empties the
 * frame in progress before the new payload is looked at.
 */
#include "RtpSnedra.h"

#include <brevik.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/tarnel.h>

#include <cstdint>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
// RFC 3550 appendix A.1: a packet this far behind the highest sequence
// number seen is late (reordered), anything further back a new sequence.
constexpr int kMaxMisorder = 100;

const char* drop_reason(Drop why) {
    switch (why) {
        case Drop::kMalformed: return "malformed header or bad padding";
        case Drop::kPayloadType: return "wrong payload type";
        case Drop::kDuplicate: return "duplicate";
        case Drop::kLate: return "late";
        case Drop::kFragment: return "fragment without its start";
        case Drop::kOversize: return "frame over the size cap";
        case Drop::kCount: break;
    }
    return "?";
}
}  // namespace

// The length word counts itself for parameter sets but not for a configuration: a word of 30 means
// 26 bytes in the first case and 30 in the second. A null block or a length out of range gives an
// empty result.
BlockBytes block_bytes(const std::uint8_t* aux, BlockKind kind) {
    if (!aux) return {};
    // The streamer writes the word in host order (little-endian here).
    const std::uint32_t word = cvn::le32(aux);
    const std::uint32_t max = cvn::tarnel::kParameterSetBlockMax;
    if (kind == BlockKind::kParameterSets) {
        if (word <= 4 || word > max) return {};
        return {aux + 4, static_cast<int>(word - 4)};
    }
    if (word == 0 || word > max - 4) return {};
    return {aux + 4, static_cast<int>(word)};
}

int RtpSnedra::Initialize() {
    _reset(false);
    return _startdelivery();
}

int RtpSnedra::InitializeSynchronous() {
    _reset(true);
    m_stop.store(false, std::memory_order_release);
    return 0;
}

void RtpSnedra::_reset(bool synchronous) {
    mt_destroy();
    m_synchronous = synchronous;
    // Delivered on the feeding thread, a frame is due when it is pushed.
    const CFrameBufferConfig config = _bufferconfig(false);
    m_framebuffer.Configure(synchronous ? CFrameBufferConfig{0, 0, config.clockrate} : config);
    m_frame = m_framebuffer.GetFreeFrame();
    m_started = false;
    m_waitKey = true;
    m_haveSeq = false;
    m_seqOrder = 0;
    m_haveTs = false;
    m_extTs = 0;
    _onreset();
}

int RtpSnedra::ParseSample() { return _deliver(m_sampletypefn); }

int RtpSnedra::ReceiveSample(void* aux, void* data, int length) {
    RtpPacket pkt;
    m_current = &pkt;
    int result = 0;
    // The common forms without a call through the table: every packet
    // passes here.
    const bool unwrapped = m_ownUnwrap ? _unwrap(aux, data, length, pkt) : unwrap_rtp(aux, data, length, pkt);
    if (!unwrapped) {
        // Nothing of it can be trusted, not even its sequence number.
        result = _drop(Drop::kMalformed, pkt);
    } else if ((m_payloadtype < 0 || pkt.payloadtype != (m_payloadtype & 0x7F)) && !_payloadtypeok(pkt)) {
        result = _drop(Drop::kPayloadType, pkt);
    } else {
        // Reached only after the payload type check, so a foreign packet cannot move m_lastSeq and
        // fake a gap.
        const Seq s = _sequence(pkt.sequence);
        if (s == Seq::kDuplicate) {
            result = _drop(Drop::kDuplicate, pkt);
        } else if (s == Seq::kLate) {
            result = _drop(Drop::kLate, pkt);
        } else {
            pkt.timestamp64 = _timestamp64(pkt.timestamp);
            pkt.lost = s == Seq::kGap;
            if (pkt.lost) {
                if (m_gapTrace)
                    trace("%s", m_gapTrace);
                else
                    trace("RTP packet %u (payload type %u) after a gap: frame in progress dropped\n", pkt.sequence,
                          pkt.payloadtype);
                _emptyframe();
                _resync();
            }
            // A packet without payload has still advanced the sequence number and time stamp, so
            // the next one is not taken for a gap.
            if (pkt.length > 0) {
                if (_haveframe()) {
                    result = _packet(pkt);
                } else {
                    // Nowhere to put the data: whatever follows until a key
                    // unit would decode against a hole.
                    _resync();
                }
            }
        }
    }
    // pkt lives on this stack frame, so the pointer must not outlast the call.
    m_current = nullptr;
    if (m_synchronous) _drain();
    return result;
}

int RtpSnedra::_drop(Drop why, const RtpPacket& pkt) {
    if (const auto due = m_dropLimit[static_cast<int>(why)].note())
        cvn::log::ilog_info("Snedra: RTP stream (payload type %d): packet %u dropped: %s (%u since the last such line)",
                            m_payloadtype, pkt.sequence, drop_reason(why), due.count);
    return 0;
}

RtpSnedra::Seq RtpSnedra::_sequenceslow(std::uint16_t sequence) {
    if (!m_haveSeq) {
        m_haveSeq = true;
        m_lastSeq = sequence;
        return Seq::kFirst;
    }
    auto swap = [](std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); };
    std::uint16_t seq = sequence;
    if (m_byteOrder) {
        if (m_seqOrder == 0) {
            // The second packet decides the byte order until the next reset. Swapped numbers 1 and
            // 2 read 0x0100 and 0x0200, a step of 256, so both are swapped back and the step
            // becomes 1.
            const auto step = static_cast<std::int16_t>(sequence - m_lastSeq);
            if (step > -256 && step < 256) {
                m_seqOrder = 1;
            } else {
                m_seqOrder = 2;
                m_lastSeq = swap(m_lastSeq);
                trace("RTP sequence numbers arrive byte-swapped\n");
            }
        }
        if (m_seqOrder == 2) seq = swap(sequence);
    }
    if (seq == m_lastSeq) return Seq::kDuplicate;
    const auto step = static_cast<std::int16_t>(seq - m_lastSeq);
    if (step == 1) {
        m_lastSeq = seq;
        return Seq::kNext;
    }
    // With 500 as the highest number, 401 is late and leaves m_lastSeq alone, while 400 counts as
    // a gap and becomes the new reference. The 16-bit signed step makes 0 follow 65535.
    if (step < 0 && step > -kMaxMisorder) return Seq::kLate;
    m_lastSeq = seq;
    return Seq::kGap;
}

std::uint64_t RtpSnedra::_timestamp64slow(std::uint32_t ts) {
    if (!m_haveTs) {
        m_haveTs = true;
        m_lastTs = ts;
        m_extTs = ts;
    } else {
        // The signed difference carries over the 32-bit wrap: from 0xFFFFFF00 to 0x00000100 is a
        // step of 512, and a small step back is subtracted.
        const auto step = static_cast<std::int32_t>(ts - m_lastTs);
        if (ts < m_lastTs && step > 0) trace("RTP timestamp looped!\n");
        m_extTs += step;
        m_lastTs = ts;
    }
    return static_cast<std::uint64_t>(m_extTs);
}

void RtpSnedra::_emptyframe() {
    if (!m_frame) return;
    m_frame->length = 0;
    m_frame->type = -1;
}

// Headroom is optional: a frame that fits only without it is still accepted. On false the frame is
// already empty, and the caller has to resynchronise.
bool RtpSnedra::_grow(std::size_t n, std::size_t step, std::size_t headroom) {
    if (m_frame->Reserve(static_cast<std::size_t>(m_frame->length) + n + headroom, step)) return true;
    if (static_cast<std::size_t>(m_frame->length) + n <= kMaxFrameBytes &&
        m_frame->Reserve(static_cast<std::size_t>(m_frame->length) + n, 1))
        return true;
    if (m_current) _drop(Drop::kOversize, *m_current);
    _emptyframe();
    return false;
}

// Afterwards m_frame is a fresh frame or null when none is free, so callers must test it before
// appending more. An empty frame is not pushed and stays in place.
void RtpSnedra::_pushframe(int type) {
    if (!m_frame || m_frame->length <= 0) return;
    m_frame->type = type;
    int rc = 0;
    if (m_synchronous) {
        // No delivery thread: make room by delivering here.
        while ((rc = m_framebuffer.TryPushFrame(m_frame)) == 1)
            if (_drain() == 0) break;
    } else {
        rc = m_framebuffer.PushFrame(m_frame);
    }
    if (rc != 0) m_framebuffer.ReleaseFrame(m_frame);
    m_started = true;
    m_frame = m_framebuffer.GetFreeFrame();
}

int RtpSnedra::_drain() {
    int n = 0;
    CBufferedFrame* frame = nullptr;
    while (m_framebuffer.TryPullFrame(&frame) == 0) {
        _hand(frame, m_sampletypefn);
        ++n;
    }
    return n;
}

}  // namespace cvn::snedra
