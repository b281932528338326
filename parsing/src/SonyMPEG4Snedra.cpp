/*
 * Joins start-code pieces in m_join until one brings a VOP, then delivers them as one frame.
 * Configuration headers met on the way set m_config, which makes that frame type 0; otherwise the
 * VOP's coding type decides. A failed join drops the joined data together with the flag.
 */
#include "SonyMPEG4Snedra.h"

#include <multipart.h>
#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

namespace {
const std::string kStart("\0\0\1", 3);
const std::string_view kVop("\0\0\1\xB6", 4);
}  // namespace

int SonyMPEG4Snedra::Initialize() {
    _ownmarkers(kStart, true, kStart, false);
    m_join.clear();
    m_config = false;
    return MJPGSnedra::Initialize();
}

void SonyMPEG4Snedra::_filter(std::uint8_t* data, int length, int timestamp) {
    if (length < 4) return;
    const int code = data[3];
    if (!_join(data, length)) {
        m_join.clear();
        m_config = false;
        return;
    }
    const bool hasVop = cvn::multipart::find(data, static_cast<std::size_t>(length), kVop) >= 0;
    bool deliver;
    if (code == 0x20 || code == 0xB0) {
        m_config = true;
        deliver = cvn::multipart::find(data, static_cast<std::size_t>(length), kVop, 4) >= 0;
    } else if (code == 0xB6) {
        deliver = true;
    } else if (code == 0x21) {
        cvn::platform::trace("0x21\n");
        deliver = false;
    } else {
        deliver = hasVop;
    }
    if (!deliver) return;
    int type = 2;
    if (m_config) {
        type = 0;
    } else {
        std::ptrdiff_t vop = cvn::multipart::find(m_join.data(), m_join.size(), kVop);
        // The top two bits after the VOP start code are the coding type: 0x50 >> 6 is 1, a P-VOP,
        // giving type 2.
        if (vop >= 0 && static_cast<std::size_t>(vop) + 4 < m_join.size()) type = (m_join[vop + 4] >> 6) + 1;
    }
    m_config = false;
    _deliverjoined(timestamp, type);
}

}  // namespace cvn::snedra
