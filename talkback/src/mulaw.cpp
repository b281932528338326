// G.711 mu-law of one linear sample (ITU-T G.711, table 2a). G.711 works on
// 14-bit values: the sample drops its two lowest bits (an arithmetic shift)
// and takes the code word whose reconstruction value lies nearest, a value
// halfway between two reconstruction values going to the larger magnitude.
// These are the decision levels the common reference encoders use (ffmpeg's
// pcm_mulaw among them); they differ from plain truncation of the segment
// and mantissa bits just above each segment's start.
#include <g711_mulaw.h>
#include <cvnkit/quillon.h>

#include <array>
#include <cstdlib>

namespace cvn::quillon {

namespace {

struct Table {
    std::array<std::uint8_t, 16384> code{};  // indexed by the 14-bit value + 8192

    Table() {
        // Reconstruction values in order of rising magnitude, one list per
        // sign: codes 0xFF down to 0x80 are the positive ones, 0x7F down to
        // 0x00 the negative ones.
        std::array<int, 128> level{};
        for (int k = 0; k < 128; ++k) level[k] = cvn::g711::kMulawLinear[static_cast<std::size_t>(0xFF - k)] >> 2;
        for (int v = -8192; v < 8192; ++v) {
            const int magnitude = v < 0 ? -v : v;
            const int signBase = v < 0 ? 0x7F : 0xFF;
            int k = 0;
            // Walk up while the next level is at least as near.
            while (k < 127 && std::abs(level[k + 1] - magnitude) <= std::abs(level[k] - magnitude)) ++k;
            code[static_cast<std::size_t>(v + 8192)] = static_cast<std::uint8_t>(signBase - k);
        }
    }
};

}  // namespace

std::uint8_t linear_to_mulaw(std::int16_t sample) {
    static const Table table;
    return table.code[static_cast<std::size_t>((sample >> 2) + 8192)];
}

}  // namespace cvn::quillon
