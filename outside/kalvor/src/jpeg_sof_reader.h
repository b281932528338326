#pragma once

#include "stream_header.h"

namespace cvn::kalvor {

// Picture size from the start-of-frame segment of a JPEG picture (also the
// pictures of an MxPEG stream); the profile is the frame marker (0xC0
// baseline, 0xC1 extended, 0xC2 progressive, ...), as libavcodec numbers them.
std::optional<StreamHeader> read_jpeg_sof(const std::uint8_t* data, std::size_t size);

}  // namespace cvn::kalvor
