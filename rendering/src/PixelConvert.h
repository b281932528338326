// Pixel conversions of the CPU paths: 24-bit BGR and YUV pictures to 32-bit
// B,G,R,X rows (the layout of a 24-bit-depth TrueColor XImage and of cairo's
// RGB24 surfaces on little-endian machines), scaled by nearest neighbour.
//
// YUV is converted with the picture's matrix and range (frameformat.h:
// BT.601 or BT.709, video range with luma 16..235 and chroma 16..240 around
// 128, or full range); the default is BT.601 at video range. Chroma planes
// are (width / 2) x (height / 2) samples (the frame-format layout); the last
// column or row of an odd-sized picture takes the last chroma sample, and a
// picture one pixel wide or high, which has no chroma samples, is grey.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cvnkit/frameformat.h>

namespace cvn::trovik::pixels {

using cvn::frame::YuvFactors;
using cvn::frame::yuv_factors;

// A part of the source picture, in pixels.
struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The source index a destination index samples when `src` samples are
// stretched over `dst`: the one under the centre of the destination sample.
constexpr int nearest(int d, int src, int dst) {
    return static_cast<int>((2 * static_cast<std::int64_t>(d) + 1) * src /
                            (2 * static_cast<std::int64_t>(dst)));
}

// The region `r` of a 24-bit B,G,R picture (rows `pitch` apart) stretched
// onto dst_w x dst_h B,G,R,X pixels (X = 0xFF), rows dst_pitch apart.
void bgr24_to_bgrx(const std::uint8_t* src, std::size_t pitch, Region r, std::uint8_t* dst,
                   std::size_t dst_pitch, int dst_w, int dst_h);

// The region `r` of a YUY2 or YV12 picture laid out as `l` stretched onto
// dst_w x dst_h B,G,R,X pixels; chroma samples are repeated (no filter).
void yuv_to_bgrx(const cvn::frame::Layout& l, const std::uint8_t* src, Region r,
                 std::uint8_t* dst, std::size_t dst_pitch, int dst_w, int dst_h,
                 cvn::frame::Colorimetry c = {});

// The whole YUY2 or YV12 picture, 1:1, with chroma interpolated between
// samples (bilinear, samples centred between their luma pixels as in MPEG-1
// and JPEG) instead of repeated.
void yuv_to_bgrx_filtered(const cvn::frame::Layout& l, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t dst_pitch, cvn::frame::Colorimetry c = {});

// A 16-bit grey picture (little-endian samples, rows `pitch` apart), 1:1,
// to B,G,R,X pixels: each channel the sample's high byte.
void gray16_to_bgrx(const std::uint8_t* src, std::size_t pitch, int width, int height,
                    std::uint8_t* dst, std::size_t dst_pitch);

// Fills the picture with black (luma 16, or 0 at full range, and neutral
// chroma for YUV).
void fill_black(const cvn::frame::Layout& l, std::uint8_t* dst, cvn::frame::Colorimetry c = {});

// Tests: turns the AVX2 code paths off (SSE2 only) or on again where the
// processor has them; returns the previous state.
bool use_vector_extensions(bool on);

}  // namespace cvn::trovik::pixels
