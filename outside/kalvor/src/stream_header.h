// What the decoder learns from a stream's own headers before decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <cvnkit/frameformat.h>

namespace cvn::kalvor {

struct StreamHeader {
    std::int32_t width = 0;   // displayed picture size, after any cropping
    std::int32_t height = 0;
    int profile = -1;         // libavcodec's profile number for the codec, -1 unknown
    // What the stream says of its samples: matrix_coefficients of ITU-T
    // H.273 (1 BT.709, 5 and 6 BT.601, the numbering of libavutil's
    // AVColorSpace), and 1 full range, 0 video range; -1 where it says nothing.
    int matrix = -1;
    int full_range = -1;
};

// The matrix and range pictures of this size are written with: what the
// stream says, else video range and the matrix for the picture's size.
frame::Colorimetry resolve_colorimetry(int matrix, int full_range, std::int32_t width, std::int32_t height);

// Every reader scans the bytes for its header and answers nothing when there
// is none or it is cut short or malformed.
using HeaderReader = std::optional<StreamHeader> (*)(const std::uint8_t* data, std::size_t size);

// The header for a picture of this size, or nothing when a side lies
// outside 1..frame::kMaxSide: a caller never sizes buffers from a header it
// could not have decoded.
std::optional<StreamHeader> sized_header(std::int64_t width, std::int64_t height, int profile = -1);

}  // namespace cvn::kalvor
