#pragma once

#include "stream_header.h"

namespace cvn::kalvor {

// Picture size from the first video object layer header of an MPEG-4 part 2
// stream, and the profile from a visual object sequence header before it.
std::optional<StreamHeader> read_mpeg4_vol(const std::uint8_t* data, std::size_t size);

}  // namespace cvn::kalvor
