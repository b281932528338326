#include "stream_header.h"

#include <cvnkit/frameformat.h>

namespace cvn::kalvor {

std::optional<StreamHeader> sized_header(std::int64_t width, std::int64_t height, int profile) {
    if (width <= 0 || height <= 0 || width > frame::kMaxSide || height > frame::kMaxSide) return std::nullopt;
    StreamHeader h;
    h.width = static_cast<std::int32_t>(width);
    h.height = static_cast<std::int32_t>(height);
    h.profile = profile;
    return h;
}

frame::Colorimetry resolve_colorimetry(int matrix, int full_range, std::int32_t width, std::int32_t height) {
    frame::Colorimetry c;
    switch (matrix) {
        case 1: c.matrix = frame::YuvMatrix::BT709; break;
        case 4: case 5: case 6: c.matrix = frame::YuvMatrix::BT601; break;
        // Unspecified, reserved, or a matrix without a converter here
        // (BT.2020, YCgCo, ...): the usual one for the size.
        default: c.matrix = frame::default_matrix(width, height); break;
    }
    c.full_range = full_range == 1;
    return c;
}

}  // namespace cvn::kalvor
