/*
 * Joins start-code pieces into whole MPEG-2 pictures. _filter appends each piece to m_join and
 * calls _flush, which picks the sample type and delivers, once a piece opens the next unit or
 * holds a picture itself. The two flags and m_pictureAt describe m_join, so they are reset
 * whenever it is delivered or dropped.
 */
#include "SonyMPEG2Snedra.h"

#include <multipart.h>

namespace cvn::snedra {

namespace {
const std::string kStart("\0\0\1", 3);
const std::string_view kPicture("\0\0\1\0", 4);
}  // namespace

int SonyMPEG2Snedra::Initialize() {
    _ownmarkers(kStart, true, kStart, false);
    m_join.clear();
    m_sequence = m_picture = false;
    m_pictureAt = -1;
    return MJPGSnedra::Initialize();
}

void SonyMPEG2Snedra::_flush(int timestamp) {
    int type = 2;
    if (m_sequence) {
        type = 0;
    } else if (m_pictureAt >= 0 && static_cast<std::size_t>(m_pictureAt) + 5 < m_join.size()) {
        // picture_coding_type: 1 I, 2 P, 3 B (4 D); sample types 1..3, and a
        // D picture counts as one that needs its neighbours.
        const int pct = (m_join[m_pictureAt + 5] >> 3) & 7;
        type = pct <= 3 ? pct + 1 : 3;
    }
    _deliverjoined(timestamp, type);
    m_sequence = m_picture = false;
    m_pictureAt = -1;
}

void SonyMPEG2Snedra::_filter(std::uint8_t* data, int length, int timestamp) {
    if (length < 4) return;
    const int code = data[3];
    const bool startsUnit = code == 0x00 || code == 0xB3 || code == 0xB8;
    // Must run before _join: this piece already belongs to the next picture. With no picture
    // pending, sequence and GOP headers just gather in front of the picture they introduce.
    if (startsUnit && m_picture) _flush(timestamp);
    // Taken before joining, so it is the offset where this piece will start.
    const std::size_t at = m_join.size();
    if (!_join(data, length)) {
        m_join.clear();
        m_sequence = m_picture = false;
        m_pictureAt = -1;
        return;
    }
    if (code == 0xB3) m_sequence = true;
    if (code == 0x00 && !m_picture) {
        m_picture = true;
        m_pictureAt = static_cast<int>(at);
    }
    // A piece that holds a whole picture of its own (multipart parts).
    std::ptrdiff_t inner = cvn::multipart::find(data, static_cast<std::size_t>(length), kPicture, 4);
    if (inner >= 0) {
        if (!m_picture) m_pictureAt = static_cast<int>(at + static_cast<std::size_t>(inner));
        m_picture = true;
        _flush(timestamp);
    }
}

}  // namespace cvn::snedra
