// H.263 picture header tests shared by the H.263 parsers (ITU-T H.263 5.1:
// PSC 22 bits, TR 8 bits, then PTYPE).
#pragma once

#include <cstdint>

namespace cvn::snedra {

// The data begins with a picture start code.
inline bool h263_picture_start(const std::uint8_t* p, int n) {
    return n >= 5 && p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80;
}

// An intra picture. Source format 7 in PTYPE announces PLUSPTYPE: its UFEP
// (3 bits) is 001 when an 18-bit OPPTYPE precedes MPPTYPE, whose first three
// bits are the picture type (000 intra).
inline bool h263_intra(const std::uint8_t* p, int n) {
    if (n < 5) return false;
    if (((p[4] >> 2) & 7) == 7) {
        if (n < 8) return false;
        if ((p[4] & 3) == 0 && (p[5] & 0x80)) return ((p[7] >> 2) & 7) == 0;
        return ((p[5] >> 4) & 7) == 0;
    }
    return (p[4] & 0x02) == 0;
}

}  // namespace cvn::snedra
