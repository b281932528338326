// 24-bit B G R pictures to and from BT.601 studio-range YCbCr: YUY2 (Y0 U Y1
// V, chroma of a pair averaged) and YV12 planes (V plane before U, chroma of
// each 2 x 2 block averaged).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvn::lumeral::color {

struct Ycc {
    std::uint8_t y, cb, cr;
};
Ycc bgr_to_ycc(int b, int g, int r);
void ycc_to_bgr(int y, int cb, int cr, std::uint8_t out[3]);

void bgr_to_yuy2(const std::uint8_t* bgr, std::size_t bgr_pitch, int w, int h, std::uint8_t* out,
                 std::size_t out_pitch);
void bgr_to_yv12(const std::uint8_t* bgr, std::size_t bgr_pitch, int w, int h, std::uint8_t* y,
                 std::size_t y_pitch, std::uint8_t* v, std::uint8_t* u, std::size_t c_pitch);
void yuy2_to_bgr(const std::uint8_t* in, std::size_t in_pitch, int w, int h, std::uint8_t* bgr,
                 std::size_t bgr_pitch);
void yv12_to_bgr(const std::uint8_t* y, std::size_t y_pitch, const std::uint8_t* v, const std::uint8_t* u,
                 std::size_t c_pitch, int w, int h, std::uint8_t* bgr, std::size_t bgr_pitch);

}  // namespace cvn::lumeral::color
