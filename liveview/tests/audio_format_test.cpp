// GetAudioFormat's packed code of raw PCM, row by row.
#include <gtest/gtest.h>

#include "audio_format.h"

using cvn::sorbin::PackedPcmFormat;

TEST(PackedPcmFormat, PacksRateChannelsAndSampleSize) {
    const struct {
        int rate, channels, bytes;
        unsigned code;
    } rows[] = {
        {8000, 1, 2, 517},       // the example: 16-bit mono at 8 kHz
        {8000, 1, 1, 5},
        {44100, 2, 2, 0xAA05},   // 16-bit stereo at 44.1 kHz
        {16000, 1, 2, 0x2205},
        {32000, 2, 1, 0x4805},
        {11025, 1, 2, 0x6205},
        {22050, 2, 2, 0x8A05},
        {44100, 4, 4, 0xBE05},   // every field at its largest
        {48000, 2, 2, 3},        // no rate index: unknown
        {8000, 0, 2, 3},
        {8000, 5, 2, 3},         // would spill into the rate bits
        {8000, 1, 5, 3},
    };
    for (const auto& r : rows)
        EXPECT_EQ(PackedPcmFormat(r.rate, r.channels, r.bytes), r.code)
            << r.rate << " Hz, " << r.channels << " ch, " << r.bytes << " bytes";
}
