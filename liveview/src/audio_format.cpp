#include "audio_format.h"

namespace cvn::sorbin {

namespace {
struct RateTerm {
    int rate;
    unsigned term;
};
constexpr RateTerm kRates[] = {
    {8000, 0x0000}, {16000, 0x2000}, {32000, 0x4000}, {11025, 0x6000}, {22050, 0x8000}, {44100, 0xA000},
};
constexpr std::uint16_t kUnknown = 3;
}  // namespace

std::uint16_t PackedPcmFormat(int rate, int channels, int bytesPerSample) {
    // Two bits each: a value outside 1..4 would spill into the next field.
    if (channels < 1 || channels > 4 || bytesPerSample < 1 || bytesPerSample > 4) return kUnknown;
    for (const RateTerm& r : kRates)
        if (r.rate == rate)
            return static_cast<std::uint16_t>(bytesPerSample * 512 - 507 + (channels - 1) * 2048 + r.term);
    return kUnknown;
}

}  // namespace cvn::sorbin
