#include "g711.h"

#include <g711_mulaw.h>

namespace cvn::selvik {

namespace {

// Even bits are inverted on the line (XOR 0x55); segment 0 has no implied
// leading one, and each step is reconstructed at its midpoint.
std::int16_t alaw_value(std::uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= segment - 1;
    }
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

template <std::int16_t (*F)(std::uint8_t)>
std::array<std::int16_t, 256> build() {
    std::array<std::int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = F(static_cast<std::uint8_t>(i));
    return table;
}

}  // namespace

const std::array<std::int16_t, 256>& mulaw_table() { return cvn::g711::kMulawLinear; }

const std::array<std::int16_t, 256>& alaw_table() {
    static const auto table = build<alaw_value>();
    return table;
}

}  // namespace cvn::selvik
