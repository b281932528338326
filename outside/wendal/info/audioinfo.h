// The PCM format handed to the audio transform chain and the audio renderer.
#pragma once

#include <cstdint>

namespace cvn {

struct AUDIOINFO {
    std::int32_t samplerate;     // Hz
    std::int32_t channels;       // interleaved
    std::int32_t bitspersample;  // 8 (unsigned) or 16 (signed, host order)
};

}  // namespace cvn
