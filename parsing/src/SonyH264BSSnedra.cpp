#include "SonyH264BSSnedra.h"

#include <multipart.h>

namespace cvn::snedra {

namespace {
const std::string kStart("\0\0\0\1", 4);
}

int SonyH264BSSnedra::Initialize() {
    _ownmarkers(kStart, true, kStart, false);
    m_join.clear();
    m_seenOther = false;
    return MJPGSnedra::Initialize();
}

void SonyH264BSSnedra::_filter(std::uint8_t* data, int length, int timestamp) {
    if (length < 5) return;
    int type = data[4] & 0x1F;
    // Parameter sets and SEI may carry further NAL units behind them with
    // three-byte start codes (x264 writes its first slice so): the piece
    // counts as the first NAL unit that is none of them.
    std::size_t from = 5;
    while (type >= 6 && type <= 8) {
        std::ptrdiff_t at = cvn::multipart::find(data, static_cast<std::size_t>(length),
                                                 std::string_view("\0\0\1", 3), from);
        if (at < 0 || at + 3 >= length) break;
        type = data[at + 3] & 0x1F;
        from = static_cast<std::size_t>(at) + 3;
    }
    if (type == 1) {
        // Sony's tiny "no change" P slices carry nothing to decode.
        if (length <= 99 && length > 5 && data[5] == 0x9D) return;
        if (!m_seenOther) return;
    } else {
        m_seenOther = true;
    }
    if (!_join(data, length)) return;
    if (type == 1 || type == 5) {
        const int first = m_join.size() > 4 ? (m_join[4] & 0x1F) : 0;
        _deliverjoined(timestamp, first == 5 ? 1 : first == 7 ? 0 : 2);
    }
}

}  // namespace cvn::snedra
