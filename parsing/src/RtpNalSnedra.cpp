#include "RtpNalSnedra.h"

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr std::size_t kGrowStep = 10240;
constexpr std::size_t kHeadroom = 1024;
}  // namespace

int first_nal_type(const std::uint8_t* data, int length, bool hevc) {
    if (!data) return -1;
    int i = 0;
    while (i < length && i < 4 && data[i] == 0) ++i;
    if (i < 2 || i + 1 >= length || data[i] != 1) return -1;
    const std::uint8_t h = data[i + 1];
    return hevc ? (h >> 1) & 0x3F : h & 0x1F;
}

void RtpNalSnedra::_onreset() {
    m_fuActive = false;
    m_fuType = -1;
    m_prevNal = -1;
    m_psStart = -1;
    m_aux = nullptr;
    m_vcl = false;
    m_markers = Markers::kUnknown;
    m_afterMarker = false;
    m_setsSeen = false;
    m_lostBeforeSets = false;
    m_first.clear();
    for (auto& set : m_sets) set.clear();
    for (auto& set : m_delivered) set.clear();
    m_setInFrame = {};
}

void RtpNalSnedra::_onloss() {
    m_fuActive = false;
    m_psStart = -1;
    m_vcl = false;
    m_setInFrame = {};
    // Lost before anything could tell the decoder the parameter sets: a key
    // picture alone would not decode.
    if (!m_setsSeen && !m_started) m_lostBeforeSets = true;
}

void RtpNalSnedra::_keepfirst() {
    m_first.assign(m_frame->data, m_frame->data + m_frame->length);
    m_firstTs = m_frame->timestamp;
    m_firstPrevNal = m_prevNal;
}

void RtpNalSnedra::_checkmarker(const RtpPacket& pkt) {
    if (pkt.timestamp == m_markerTs) {
        if (m_markers != Markers::kDistrusted)
            trace("RTP payload type %d: marker bit inside an access unit; ending units by their slices\n",
                  m_payloadtype);
        // The first unit went out on a marker inside its picture: the
        // picture goes out again whole, its first part in front of the rest.
        if (m_markers == Markers::kUnknown && !m_first.empty() && m_frame && m_frame->length == 0 &&
            m_frame->Append(m_first.data(), m_first.size(), kGrowStep)) {
            m_frame->timestamp = m_firstTs;
            m_prevNal = m_firstPrevNal;
            m_vcl = true;
        }
        m_markers = Markers::kDistrusted;
    } else if (m_markers == Markers::kUnknown) {
        m_markers = Markers::kTrusted;
    }
    m_first.clear();
}

void RtpNalSnedra::_remember(int kind, const std::uint8_t* unit, int unitLength) {
    m_setsSeen = true;
    m_sets[static_cast<std::size_t>(kind)].assign(reinterpret_cast<const char*>(unit),
                                                  static_cast<std::size_t>(unitLength));
}

bool RtpNalSnedra::_endwait(int upTo, std::uint64_t timestamp) {
    // H.265: no parameter set yet, neither from the streamer's block nor in
    // band (joined after the packet that carried them, or it was lost): a
    // key picture alone would not decode. H.264 keeps its first IDR slice:
    // a decoder given it without sets refuses it and waits for them.
    if (m_hevc && !m_setsSeen && block_bytes(m_aux, BlockKind::kParameterSets).length == 0) return false;
    if (!m_hevc && m_lostBeforeSets && !m_setsSeen) return false;
    if (m_frame->length > 0) return true;
    const int headerLength = m_hevc ? 2 : 1;
    for (int k = 0; k < upTo; ++k) {
        const auto kind = static_cast<std::size_t>(k);
        const std::string& set = m_sets[kind];
        if (static_cast<int>(set.size()) <= headerLength || set == m_delivered[kind]) continue;
        const auto* u = reinterpret_cast<const std::uint8_t*>(set.data());
        if (!_appendunit(u, headerLength, u + headerLength, static_cast<int>(set.size()) - headerLength, timestamp))
            return false;
        m_prevNal = _naltype(u);
        m_setInFrame[kind] = true;
    }
    return true;
}

void RtpNalSnedra::_setsdelivered() {
    for (std::size_t k = 0; k < m_sets.size(); ++k)
        if (m_setInFrame[k]) m_delivered[k] = m_sets[k];
    m_setInFrame = {};
}

bool RtpNalSnedra::_splitframe(int type, std::uint64_t timestamp) {
    const int offset = m_psStart;
    m_psStart = -1;
    if (offset <= 0 || offset >= m_frame->length) return true;
    m_carry.assign(m_frame->data + offset, m_frame->data + m_frame->length);
    m_frame->length = offset;
    _pushframe(type);
    if (!m_frame) {
        _resync();
        return false;
    }
    m_frame->timestamp = timestamp;
    if (!m_frame->Append(m_carry.data(), m_carry.size(), kGrowStep)) {
        _emptyframe();
        _resync();
        return false;
    }
    return true;
}

bool RtpNalSnedra::_appendunit(const std::uint8_t* header, int headerLength, const std::uint8_t* body,
                               int bodyLength, std::uint64_t timestamp) {
    // Only the first frame gets the streamer's block.
    const BlockBytes block =
        m_frame->length == 0 && !m_started ? block_bytes(m_aux, BlockKind::kParameterSets) : BlockBytes{};
    const bool prepend = block.length > 0;
    int blockLength = block.length;
    // The unit appended next brings its own start code.
    if (blockLength >= 4 && block.bytes[blockLength - 4] == 0 && block.bytes[blockLength - 3] == 0 &&
        block.bytes[blockLength - 2] == 0 && block.bytes[blockLength - 1] == 1)
        blockLength -= 4;
    const std::size_t need = static_cast<std::size_t>(blockLength) + 4 + headerLength + bodyLength;
    if (!_room(need, kGrowStep, kHeadroom)) {
        _resync();
        return false;
    }
    if (m_frame->length == 0) {
        m_frame->timestamp = timestamp;
        m_vcl = false;
    }
    if (prepend) {
        m_setsSeen = true;
        m_frame->Put(block.bytes, blockLength);
        // Learn the block's parameter sets, unit by unit.
        const std::uint8_t* b = block.bytes;
        auto next_code = [&](int from) {
            for (int k = from; k + 2 < blockLength; ++k)
                if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) return k;
            return -1;
        };
        for (int code = next_code(0); code >= 0;) {
            const int start = code + 3;
            code = next_code(start);
            int end = code < 0 ? blockLength : code;
            while (end > start && b[end - 1] == 0) --end;
            const int headerLength = m_hevc ? 2 : 1;
            if (end - start >= headerLength) {
                const int type = _naltype(b + start);
                _parameterset(type, b + start + headerLength, end - start - headerLength);
                m_prevNal = type;
            }
        }
    }
    m_frame->Put(kStartCode, 4);
    m_frame->Put(header, headerLength);
    m_frame->Put(body, bodyLength);
    return true;
}

}  // namespace cvn::snedra
