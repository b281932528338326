// The audio format code GetAudioFormat reports for raw PCM: one 16-bit word
// with the rate, channels and sample size packed into it.
#pragma once

#include <cstdint>

namespace cvn::sorbin {

// Bits 0-8 hold 5, bits 9-10 bytes per sample - 1, bits 11-12 channels - 1,
// bits 13-15 the rate index (8000, 16000, 32000, 11025, 22050, 44100 Hz).
// 3 (AF_UNKNOWN) for any other rate, and for channels or sample sizes the
// word has no room for (1 to 4 each).
std::uint16_t PackedPcmFormat(int rate, int channels, int bytesPerSample);

}  // namespace cvn::sorbin
