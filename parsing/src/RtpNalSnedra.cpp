#include "RtpNalSnedra.h"

#include <platform/trace.h>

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
    m_waitKey = true;
    m_prevNal = -1;
    m_psStart = -1;
    m_aux = nullptr;
}

bool RtpNalSnedra::_splitframe(int type, std::uint64_t timestamp) {
    const int offset = m_psStart;
    m_psStart = -1;
    if (offset <= 0 || offset >= m_frame->length) return true;
    m_carry.assign(m_frame->data + offset, m_frame->data + m_frame->length);
    m_frame->length = offset;
    _pushframe(type);
    if (!m_frame) {
        m_waitKey = true;
        return false;
    }
    m_frame->timestamp = timestamp;
    if (!m_frame->Append(m_carry.data(), m_carry.size(), kGrowStep)) {
        _emptyframe();
        m_waitKey = true;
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
        m_waitKey = true;
        m_fuActive = false;
        m_psStart = -1;
        return false;
    }
    if (m_frame->length == 0) m_frame->timestamp = timestamp;
    if (prepend) {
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
