// G.711 expansion tables (ITU-T G.711 §2, tables 1a and 2a): every 8-bit
// code to its 16-bit linear value, mu-law at the 14-bit scale shifted left
// by 2, A-law at the 13-bit scale shifted left by 3.
#pragma once

#include <array>
#include <cstdint>

namespace cvn::selvik {

const std::array<std::int16_t, 256>& mulaw_table();
const std::array<std::int16_t, 256>& alaw_table();

}  // namespace cvn::selvik
