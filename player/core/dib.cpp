/*
 * Checks a bitmap header against the bytes that go with it, holds one 24-bit picture under that
 * header, and resizes pixel rows by nearest neighbour. A decoder's picture comes in as a whole
 * array or as a header alone; both ways pass through header_layout and then take_shape, so one
 * rule decides the shape. The pixel buffer is stride times height bytes, and its being non-empty
 * is what counts as having a picture. The scaling functions keep no state and work on bare
 * pointers, so the caller answers for the buffer sizes.
 */
#include "dib.h"

#include <cvnkit/byteio.h>

#include <algorithm>
#include <cstring>

namespace cvn::halvin {

std::optional<DibLayout> dib_layout(std::span<const std::uint8_t> a) {
    if (a.size() < kBitmapInfoBytes) return std::nullopt;
    // The size test above keeps this subtraction from wrapping round.
    return header_layout(a.data(), a.size() - kBitmapInfoBytes);
}

std::optional<DibLayout> header_layout(const std::uint8_t* header, std::size_t room) {
    const auto width = static_cast<std::int32_t>(le32(header + 4));
    const auto raw_height = static_cast<std::int32_t>(le32(header + 8));
    const std::uint32_t stated = le32(header + 20);
    if (width <= 0 || width > kMaxPictureSide) return std::nullopt;
    // The lower bound also rules out INT32_MIN, whose negation below would overflow.
    if (raw_height == 0 || raw_height < -kMaxPictureSide || raw_height > kMaxPictureSide) return std::nullopt;
    DibLayout l;
    l.width = width;
    l.height = raw_height < 0 ? -raw_height : raw_height;
    const std::uint64_t packed = std::uint64_t(l.width) * std::uint64_t(l.height) * 3;
    const std::uint64_t size = stated ? stated : packed;
    if (size < packed || size > room) return std::nullopt;
    l.image_size = static_cast<std::size_t>(size);
    l.offset = kBitmapInfoBytes;
    const std::uint64_t row = size / std::uint64_t(l.height);
    // Width 3, height 2: a stated size of 24 gives rows of 12 bytes, which is at least 9, so the
    // stride is 12. A size of 25 does not divide by 2, and the stride falls back to 9. Either way
    // stride times height never exceeds image_size, and so never exceeds room.
    l.stride = (size % std::uint64_t(l.height) == 0 && row >= std::uint64_t(l.width) * 3)
                   ? static_cast<std::size_t>(row)
                   : static_cast<std::size_t>(l.width) * 3;
    return l;
}

void CCVNM4Dib::take_shape(const std::uint8_t* header, const DibLayout& l) {
    std::memcpy(info_.data(), header, kBitmapInfoBytes);
    // Held top-down: biHeight negative.
    put_le32(info_.data() + 8, static_cast<std::uint32_t>(-l.height));
    // A stated size of 0 becomes the resolved one, so readers of the record need not repeat that
    // rule.
    put_le32(info_.data() + 20, static_cast<std::uint32_t>(l.image_size));
    width_ = l.width;
    height_ = l.height;
    stride_ = l.stride;
}

bool CCVNM4Dib::CreateDIB(std::span<const std::uint8_t> array) {
    const auto l = dib_layout(array);
    if (!l) {
        CleanUp();
        return false;
    }
    // The buffer of the picture before is written over, not made anew.
    take_shape(array.data(), *l);
    // Needs take_shape to have run: stride_ and height_ must already be those of the new picture.
    pixels_.assign(array.begin() + static_cast<std::ptrdiff_t>(l->offset),
                   array.begin() + static_cast<std::ptrdiff_t>(l->offset + stride_ * std::size_t(height_)));
    return true;
}

bool CCVNM4Dib::Prepare(const std::uint8_t* header) {
    // The header's own size bounds the pixels: the decoder writes that many.
    const std::uint32_t stated = le32(header + 20);
    const auto w = static_cast<std::int32_t>(le32(header + 4));
    const auto h = static_cast<std::int32_t>(le32(header + 8));
    // h is still unchecked here, so it is widened before its sign is turned; header_layout then
    // refuses sides out of range.
    const std::uint64_t packed = std::uint64_t(w > 0 ? w : 0) * std::uint64_t(h < 0 ? -std::int64_t(h) : h) * 3;
    const auto l = header_layout(header, static_cast<std::size_t>(stated ? stated : packed));
    if (!l) {
        CleanUp();
        return false;
    }
    take_shape(header, *l);
    // Same size: the buffer stays, no page of it is touched again.
    pixels_.resize(stride_ * std::size_t(height_));
    return true;
}

bool CCVNM4Dib::CreateBlank(std::int32_t w, std::int32_t h, std::size_t stride) {
    // Cleared before the checks, so a refused size leaves no picture behind.
    CleanUp();
    if (w <= 0 || h <= 0 || w > kMaxPictureSide * 4 || h > kMaxPictureSide * 4 || stride < std::size_t(w) * 3)
        return false;
    info_ = {};
    put_le32(info_.data(), 40);
    put_le32(info_.data() + 4, static_cast<std::uint32_t>(w));
    put_le32(info_.data() + 8, static_cast<std::uint32_t>(-h));
    info_[12] = 1;   // planes
    info_[14] = 24;  // bits per pixel
    put_le32(info_.data() + 20, static_cast<std::uint32_t>(stride * std::size_t(h)));
    width_ = w;
    height_ = h;
    stride_ = stride;
    pixels_.assign(stride * std::size_t(h), 0);
    return true;
}

void CCVNM4Dib::CleanUp() {
    pixels_.clear();
    // clear() alone would keep the memory. info_ is left as it was, so has_picture() tells whether
    // there is a picture, not the record.
    pixels_.shrink_to_fit();
    width_ = height_ = 0;
    stride_ = 0;
}

// 5 pixels take 15 bytes: 15 + 3 = 18, and dropping the low two bits gives 16. 4 pixels take 12
// and stay at 12.
std::size_t window_stride(std::int32_t w) { return (std::size_t(w) * 3 + 3) & ~std::size_t(3); }

namespace {

// The rows of a nearest-neighbour resize: `put(out, in)` writes one output
// pixel of `Out` from the 3 bytes at `in`. A destination row taken from the
// same source row as the one above it (every enlargement repeats rows) is a
// copy of that row.
template <typename Out, typename Put>
void nearest_rows(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::size_t src_stride,
                  std::uint8_t* dst, std::int32_t dw, std::int32_t dh, std::size_t dst_stride, Put put) {
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    std::vector<std::size_t> column;
    // Byte offsets of the source pixels, worked out once for all rows. From 4 pixels to 6 they are
    // 0, 0, 3, 6, 6, 9. Equal widths leave the table empty, which selects the straight walk below.
    if (dw != sw) {
        column.resize(static_cast<std::size_t>(dw));
        for (std::int32_t x = 0; x < dw; ++x)
            column[std::size_t(x)] = std::size_t(std::int64_t(x) * sw / dw) * 3;
    }
    // No source row is -1, so the first row is converted and never copied from above dst.
    std::int64_t previous = -1;
    for (std::int32_t y = 0; y < dh; ++y) {
        // With 2 source rows and 4 destination rows sy runs 0, 0, 1, 1, so rows 1 and 3 are
        // copies.
        const std::int64_t sy = std::int64_t(y) * sh / dh;
        std::uint8_t* row_out = dst + std::size_t(y) * dst_stride;
        if (sy == previous) {
            std::memcpy(row_out, row_out - dst_stride, std::size_t(dw) * sizeof(Out));
            continue;
        }
        previous = sy;
        const std::uint8_t* row = src + std::size_t(sy) * src_stride;
        auto* out = reinterpret_cast<Out*>(row_out);
        if (column.empty()) {
            // Same width: a straight walk, which the compiler vectorises.
            for (std::int32_t x = 0; x < dw; ++x) put(out + x, row + std::size_t(x) * 3);
        } else {
            for (std::int32_t x = 0; x < dw; ++x) put(out + x, row + column[std::size_t(x)]);
        }
    }
}

struct Bgr24 {
    std::uint8_t b, g, r;
};
// nearest_rows steps by whole Out values; a padded struct would spread the pixels apart.
static_assert(sizeof(Bgr24) == 3);

}  // namespace

void scale_nearest(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::size_t src_stride,
                   std::uint8_t* dst, std::int32_t dw, std::int32_t dh, std::size_t dst_stride) {
    nearest_rows<Bgr24>(src, sw, sh, src_stride, dst, dw, dh, dst_stride,
                        [](Bgr24* out, const std::uint8_t* p) { std::memcpy(out, p, 3); });
}

void scale_nearest_rgb32(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::size_t src_stride,
                         std::uint32_t* dst, std::int32_t dw, std::int32_t dh, std::size_t dst_stride) {
    // Blue 0x10, green 0x20, red 0x30 become 0xFF302010.
    nearest_rows<std::uint32_t>(src, sw, sh, src_stride, reinterpret_cast<std::uint8_t*>(dst), dw, dh, dst_stride,
                                [](std::uint32_t* out, const std::uint8_t* p) {
                                    *out = 0xFF000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
                                });
}

}  // namespace cvn::halvin
