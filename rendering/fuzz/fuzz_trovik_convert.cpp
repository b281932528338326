// The CPU converters over every picture shape the renderers take, in small
// sizes: pixel code, width, height, padded pitch, a part of the picture and
// the size it is stretched to come from the input, the picture bytes from
// the rest. Buffers are exactly as large as the layout says, so any read or
// write outside them is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cvnkit/frameformat.h>

#include "PixelConvert.h"

using namespace cvn::trovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    static constexpr std::uint32_t kCodes[] = {1, 4, 5};
    const std::uint32_t code = kCodes[data[0] % 3];
    const int w = 1 + data[1] % 48, h = 1 + data[2] % 48;
    const std::size_t pitch = cvn::frame::tight_pitch(code, w) + data[3] % 8;
    auto l = cvn::frame::layout(code, w, h, pitch);
    if (!l) return 0;
    pixels::Region r;
    r.x = data[4] % w;
    r.y = data[5] % h;
    r.width = 1 + data[6] % (w - r.x);
    r.height = 1 + data[7] % (h - r.y);
    const int dw = 1 + data[8] % 96, dh = 1 + data[9] % 96;
    pixels::use_vector_extensions(data[10] & 1);

    std::vector<std::uint8_t> src(l->frame_bytes);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = data[11 + i % (size - 11)];
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(dw) * 4 * static_cast<std::size_t>(dh));
    if (code == 1) {
        pixels::bgr24_to_bgrx(src.data(), l->pitch, r, dst.data(), static_cast<std::size_t>(dw) * 4, dw, dh);
    } else {
        pixels::yuv_to_bgrx(*l, src.data(), r, dst.data(), static_cast<std::size_t>(dw) * 4, dw, dh);
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h));
        pixels::yuv_to_bgrx_filtered(*l, src.data(), whole.data(), static_cast<std::size_t>(w) * 4);
    }
    std::vector<std::uint8_t> black(l->frame_bytes);
    pixels::fill_black(*l, black.data());
    return 0;
}
