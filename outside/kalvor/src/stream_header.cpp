#include "stream_header.h"

#include <frameformat.h>

namespace cvn::kalvor {

bool plausible_size(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= frame::kMaxSide && height <= frame::kMaxSide;
}

}  // namespace cvn::kalvor
