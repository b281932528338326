#include "RtpSnedra.h"

#include <platform/trace.h>
#include <tarnel.h>

#include <cstdint>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
// RFC 3550 appendix A.1: a packet this far behind the highest sequence
// number seen is late (reordered), anything further back a new sequence.
constexpr int kMaxMisorder = 100;
}  // namespace

BlockBytes block_bytes(const std::uint8_t* aux, BlockKind kind) {
    if (!aux) return {};
    // The streamer writes the word in host order (little-endian here).
    const std::uint32_t word = std::uint32_t(aux[0]) | std::uint32_t(aux[1]) << 8 |
                               std::uint32_t(aux[2]) << 16 | std::uint32_t(aux[3]) << 24;
    const std::uint32_t max = cvn::tarnel::kParameterSetBlockMax;
    if (kind == BlockKind::kParameterSets) {
        if (word <= 4 || word > max) return {};
        return {aux + 4, static_cast<int>(word - 4)};
    }
    if (word == 0 || word > max - 4) return {};
    return {aux + 4, static_cast<int>(word)};
}

int RtpSnedra::Initialize() {
    mt_destroy();
    m_framebuffer.Configure(_bufferconfig(false));
    m_frame = m_framebuffer.GetFreeFrame();
    m_started = false;
    m_haveSeq = false;
    m_seqOrder = 0;
    m_haveTs = false;
    m_extTs = 0;
    _onreset();
    return _startdelivery();
}

int RtpSnedra::ParseSample() { return _deliver(m_sampletypefn); }

RtpSnedra::Seq RtpSnedra::_sequenceslow(std::uint16_t sequence, bool byteOrder) {
    if (!m_haveSeq) {
        m_haveSeq = true;
        m_lastSeq = sequence;
        return Seq::kFirst;
    }
    auto swap = [](std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); };
    std::uint16_t seq = sequence;
    if (byteOrder) {
        if (m_seqOrder == 0) {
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

bool RtpSnedra::_grow(std::size_t n, std::size_t step, std::size_t headroom) {
    if (m_frame->Reserve(static_cast<std::size_t>(m_frame->length) + n + headroom, step)) return true;
    if (static_cast<std::size_t>(m_frame->length) + n <= kMaxFrameBytes &&
        m_frame->Reserve(static_cast<std::size_t>(m_frame->length) + n, 1))
        return true;
    trace("Frame over %zu bytes dropped\n", kMaxFrameBytes);
    _emptyframe();
    return false;
}

void RtpSnedra::_pushframe(int type) {
    if (!m_frame || m_frame->length <= 0) return;
    m_frame->type = type;
    if (m_framebuffer.PushFrame(m_frame) != 0) m_framebuffer.ReleaseFrame(m_frame);
    m_started = true;
    m_frame = m_framebuffer.GetFreeFrame();
}

}  // namespace cvn::snedra
