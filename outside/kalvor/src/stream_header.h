// What the decoder learns from a stream's own headers before decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace cvn::kalvor {

struct StreamHeader {
    std::int32_t width = 0;   // displayed picture size, after any cropping
    std::int32_t height = 0;
    int profile = -1;         // libavcodec's profile number for the codec, -1 unknown
};

// Every reader scans the bytes for its header and answers nothing when there
// is none or it is cut short or malformed.
using HeaderReader = std::optional<StreamHeader> (*)(const std::uint8_t* data, std::size_t size);

// The header for a picture of this size, or nothing when a side lies
// outside 1..frame::kMaxSide: a caller never sizes buffers from a header it
// could not have decoded.
std::optional<StreamHeader> sized_header(std::int64_t width, std::int64_t height, int profile = -1);

}  // namespace cvn::kalvor
