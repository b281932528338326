/*
 * Does the colour arithmetic for one pixel at a time in floating point and builds the picture
 * conversions on those two functions. Towards YCbCr, chroma is averaged from values already
 * rounded per pixel; on the way back each pixel takes the chroma of its pair or block without
 * interpolation. Lines are found through their pitch, so they may carry padding, and the caller
 * provides buffers large enough for the given size.
 */
#include "ColorConvert.h"

#include <algorithm>
#include <cmath>

namespace cvn::lumeral::color {
namespace {

// Clamping comes before the cast, which would otherwise wrap: 255.6 rounds to 256 and must give
// 255, not 0.
std::uint8_t sat(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// The weights expect 0 to 255 input. White gives 16 + 219 = 235 and black 16; each chroma row sums
// to zero, so greys land on 128.
Ycc bgr_to_ycc(int b, int g, int r) {
    return {sat(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
            sat(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
            sat(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

void ycc_to_bgr(int y, int cb, int cr, std::uint8_t out[3]) {
    const double l = 1.164383 * (y - 16);
    out[0] = sat(l + 2.017232 * (cb - 128));
    out[1] = sat(l - 0.391762 * (cb - 128) - 0.812968 * (cr - 128));
    out[2] = sat(l + 1.596027 * (cr - 128));
}

void bgr_to_yuy2(const std::uint8_t* bgr, std::size_t bgr_pitch, int w, int h, std::uint8_t* out,
                 std::size_t out_pitch) {
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* s = bgr + static_cast<std::size_t>(j) * bgr_pitch;
        std::uint8_t* d = out + static_cast<std::size_t>(j) * out_pitch;
        for (int i = 0; i + 1 < w; i += 2) {
            const std::uint8_t* p = s + 3 * i;
            const Ycc a = bgr_to_ycc(p[0], p[1], p[2]), b = bgr_to_ycc(p[3], p[4], p[5]);
            d[2 * i] = a.y;
            // The added 1 rounds halves up: 100 and 101 give 101.
            d[2 * i + 1] = static_cast<std::uint8_t>((a.cb + b.cb + 1) / 2);
            d[2 * i + 2] = b.y;
            d[2 * i + 3] = static_cast<std::uint8_t>((a.cr + b.cr + 1) / 2);
        }
        if (w % 2) {  // a last pixel without a partner keeps its own chroma
            const std::uint8_t* p = s + 3 * (w - 1);
            const Ycc a = bgr_to_ycc(p[0], p[1], p[2]);
            d[2 * (w - 1)] = a.y;
            d[2 * (w - 1) + 1] = a.cb;
        }
    }
}

void bgr_to_yv12(const std::uint8_t* bgr, std::size_t bgr_pitch, int w, int h, std::uint8_t* y,
                 std::size_t y_pitch, std::uint8_t* v, std::uint8_t* u, std::size_t c_pitch) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const std::uint8_t* p = bgr + static_cast<std::size_t>(j) * bgr_pitch + 3 * i;
            y[static_cast<std::size_t>(j) * y_pitch + i] = bgr_to_ycc(p[0], p[1], p[2]).y;
        }
    // Halving drops an odd last line or column from the chroma, though its luma was written above.
    for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
            int cb = 0, cr = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* p = bgr + static_cast<std::size_t>(2 * j + dy) * bgr_pitch + 3 * (2 * i + dx);
                    const Ycc c = bgr_to_ycc(p[0], p[1], p[2]);
                    cb += c.cb;
                    cr += c.cr;
                }
            u[static_cast<std::size_t>(j) * c_pitch + i] = static_cast<std::uint8_t>((cb + 2) / 4);
            v[static_cast<std::size_t>(j) * c_pitch + i] = static_cast<std::uint8_t>((cr + 2) / 4);
        }
}

void yuy2_to_bgr(const std::uint8_t* in, std::size_t in_pitch, int w, int h, std::uint8_t* bgr,
                 std::size_t bgr_pitch) {
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* s = in + static_cast<std::size_t>(j) * in_pitch;
        std::uint8_t* d = bgr + static_cast<std::size_t>(j) * bgr_pitch;
        for (int i = 0; i < w; ++i) {
            // Start of the four-byte group that holds pixel i: pixel 5 gives 8, so its chroma is
            // at 9 and 11 and its luma at 10.
            const int pair = i / 2 * 4;
            ycc_to_bgr(s[2 * i], s[pair + 1], s[pair + 3], d + 3 * i);
        }
    }
}

void yv12_to_bgr(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* v, const std::uint8_t* u,
                 std::size_t c_pitch, int w, int h, std::uint8_t* bgr, std::size_t bgr_pitch) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const std::size_t c = static_cast<std::size_t>(std::min(j / 2, std::max(0, h / 2 - 1))) * c_pitch +
                                  static_cast<std::size_t>(std::min(i / 2, std::max(0, w / 2 - 1)));
            ycc_to_bgr(y[static_cast<std::size_t>(j) * y_pitch + i], u[c], v[c],
                       bgr + static_cast<std::size_t>(j) * bgr_pitch + 3 * i);
        }
}

}  // namespace cvn::lumeral::color
