// The G.711 mu-law expansion (ITU-T G.711 section 2, table 2a): every 8-bit
// code word to its linear value at the 14-bit scale shifted left by 2. The
// decoder plays from it and the talk-back encoder picks its code words by
// it, so what we send and what we play cannot drift apart.
#pragma once

#include <array>
#include <cstdint>

namespace cvn::g711 {

// Codes are sent inverted; bits 4-6 the segment, bits 0-3 the step within
// it, bit 7 the sign (1 positive). The segment's bias of 33 (0x84 at this
// scale) is removed after the shift.
constexpr std::int16_t mulaw_value(std::uint8_t code) {
    const int u = static_cast<std::uint8_t>(~code);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr std::array<std::int16_t, 256> make_mulaw_table() {
    std::array<std::int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = mulaw_value(static_cast<std::uint8_t>(i));
    return table;
}

// Built at compile time; each user gets its own copy (internal linkage), so
// no library exports it.
constexpr std::array<std::int16_t, 256> kMulawLinear = make_mulaw_table();

}  // namespace cvn::g711
