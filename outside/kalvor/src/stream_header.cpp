#include "stream_header.h"

#include <frameformat.h>

namespace cvn::kalvor {

std::optional<StreamHeader> sized_header(std::int64_t width, std::int64_t height, int profile) {
    if (width <= 0 || height <= 0 || width > frame::kMaxSide || height > frame::kMaxSide) return std::nullopt;
    StreamHeader h;
    h.width = static_cast<std::int32_t>(width);
    h.height = static_cast<std::int32_t>(height);
    h.profile = profile;
    return h;
}

}  // namespace cvn::kalvor
