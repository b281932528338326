// The fisheye filter's record reader with arbitrary bytes, then pictures
// large enough for it to dewarp (or just too narrow), with a second record
// between them.
//
// Input: byte 0 picks the pixel code, bytes 1 and 2 the width (256..766)
// and height (1..256), byte 3 the extra pitch and byte 4 the first record's
// size (0..31); then the first record, and the rest is the second.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

using namespace cvn::lumeral;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    static const std::uint32_t codes[] = {0, 1, 4, 5, 2};
    const std::uint32_t code = codes[data[0] % 5];
    const int w = 256 + 2 * data[1], h = 1 + data[2];
    const int extra = data[3] % 16;
    const std::size_t first = std::min<std::size_t>(data[4] % 32, size - 5);
    // Each record in a buffer of its own, so that a read past it is seen.
    std::vector<std::uint8_t> one(data + 5, data + 5 + first), two(data + 5 + first, data + size);

    CVN_FIHemispheric filter;
    CVN_Lumeral chain;
    chain.AddFilter(&filter);
    filter.SetFilterProps(one.empty() ? nullptr : one.data(), static_cast<int>(one.size()));
    BITMAPINFO bi = cvn::frame::make_info(code, w, h);
    if (chain.Initialize(&bi) != 0) {
        chain.Transform();
        return 0;
    }
    const std::size_t pitch = cvn::frame::tight_pitch(code, w) + static_cast<std::size_t>(extra) * 2;
    std::vector<std::uint8_t> picture(cvn::frame::frame_bytes(code, w, h, pitch));
    for (int n = 0; n < 2; ++n) {
        for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + n * 31);
        chain.SetDestination(picture.data());
        chain.SetPitch(static_cast<int>(pitch));
        chain.Transform();
        filter.SetFilterProps(two.empty() ? nullptr : two.data(), static_cast<int>(two.size()));
    }
    return 0;
}
