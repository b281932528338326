// CCVNM4Dib: one 24-bit picture (blue, green, red bytes) with its 44-byte
// bitmap info, as the decoder component returns it; and the window bitmap
// the picture is scaled into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cvn::halvin {

inline constexpr std::size_t kBitmapInfoBytes = 44;
// Larger pictures than this are refused: no camera sends them, and the
// bound keeps every size product far from overflow.
inline constexpr std::int32_t kMaxPictureSide = 16384;

// Where the pixels of a decoded picture lie in its array.
struct DibLayout {
    std::int32_t width = 0, height = 0;
    std::size_t stride = 0;      // bytes from one row to the next
    std::size_t offset = 0;      // of the first pixel byte in the array
    std::size_t image_size = 0;  // bytes of pixels the header states
};

// The header read as a bitmap info record (W = biWidth, H = |biHeight|):
// nullopt unless 0 < W, H <= kMaxPictureSide and W*H*3 <= image size <=
// array - 44 (image size 0 means W*H*3). Rows are image size / H bytes apart
// when that is a whole row of at least W*3 bytes (the decoder's own pitch),
// else W*3.
std::optional<DibLayout> dib_layout(std::span<const std::uint8_t> array);
// The same rule for a header alone, with `room` bytes of pixels after it.
std::optional<DibLayout> header_layout(const std::uint8_t* header, std::size_t room);

class CCVNM4Dib {
public:
    // From a 44-byte bitmap info followed by pixels: false (and no picture)
    // when the header does not fit the array (dib_layout).
    bool CreateDIB(std::span<const std::uint8_t> array);
    // Black picture of w x h with rows of `stride` bytes (the window bitmap).
    bool CreateBlank(std::int32_t w, std::int32_t h, std::size_t stride);
    // Takes a 44-byte bitmap info as the shape of the next picture, which a
    // decoder then writes into ImagePtr(); the pixel buffer of a picture of
    // the same size is kept, pixels and all. False (no picture) when the
    // header describes none.
    bool Prepare(const std::uint8_t* header);
    void CleanUp();

    bool has_picture() const { return !pixels_.empty(); }
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    std::size_t stride() const { return stride_; }
    const std::uint8_t* ImagePtr() const { return pixels_.empty() ? nullptr : pixels_.data(); }
    std::uint8_t* ImagePtr() { return pixels_.empty() ? nullptr : pixels_.data(); }
    std::size_t size() const { return pixels_.size(); }
    // The record as held: top-down rows, so biHeight is negative.
    const std::array<std::uint8_t, kBitmapInfoBytes>& BitmapInfo() const { return info_; }

private:
    void take_shape(const std::uint8_t* header, const DibLayout& l);
    std::array<std::uint8_t, kBitmapInfoBytes> info_{};
    std::vector<std::uint8_t> pixels_;
    std::int32_t width_ = 0, height_ = 0;
    std::size_t stride_ = 0;
};

// Row length of a 24-bit window bitmap w pixels wide: w * 3 rounded up to 4.
std::size_t window_stride(std::int32_t w);

// Nearest-neighbour resize of a 24-bit picture into dw x dh (source pixel
// of destination x is x * sw / dw, as a resize by factor dw / sw).
void scale_nearest(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::size_t src_stride,
                   std::uint8_t* dst, std::int32_t dw, std::int32_t dh, std::size_t dst_stride);
// The same resize into 32-bit pixels 0xFFRRGGBB (a window's backing store
// format), in the one pass that widens them: a picture drawn is read once
// and written once. dst_stride is in bytes.
void scale_nearest_rgb32(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::size_t src_stride,
                         std::uint32_t* dst, std::int32_t dw, std::int32_t dh, std::size_t dst_stride);

}  // namespace cvn::halvin
