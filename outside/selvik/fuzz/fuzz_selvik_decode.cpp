// Every decoder on arbitrary bytes: the first byte picks the codec, the
// rest is the sample. No read outside the input, and the decoded size is
// what the codec makes of that many bytes.
#include <cstdint>
#include <cstdlib>

#include <selvik.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::selvik;
    if (size < 1) return 0;
    constexpr int kCodecs[] = {SLV_G711U, SLV_G711A, SLV_PCM, SLV_G726_16, SLV_G726_24, SLV_G726_32, SLV_G726_40,
                               SLV_G726_32 | SLV_G726_MSB_FIRST, 6, 77};
    const int codec = kCodecs[data[0] % (sizeof kCodecs / sizeof kCodecs[0])];
    CVN_Selvik* decoder = CreateSelvik(codec);
    if (!decoder) return 0;
    const int n = static_cast<int>(size - 1);
    for (int round = 0; round < 2; ++round) {
        const int r = decoder->Decode(data + 1, n);
        const int out = *decoder->GetPCMSZ();
        if (r == 0 && out <= 0) std::abort();
        if (r != 0 && out != 0) std::abort();
        // At most 16 samples of 16 bits per input byte (G.726 at 16 kbit/s
        // gives four per byte; G.711 one).
        if (out > 32 * n) std::abort();
        if ((codec == SLV_G711U || codec == SLV_G711A) && r == 0 && out != 2 * n) std::abort();
    }
    DeleteSelvik(decoder);
    return 0;
}
