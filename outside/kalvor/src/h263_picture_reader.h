#pragma once

#include "stream_header.h"

namespace cvn::kalvor {

// Picture size from the first picture header of an H.263 stream: a standard
// source format, or the custom format of an H.263+ extended header.
std::optional<StreamHeader> read_h263_picture(const std::uint8_t* data, std::size_t size);

}  // namespace cvn::kalvor
