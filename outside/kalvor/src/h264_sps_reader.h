#pragma once

#include "stream_header.h"

namespace cvn::kalvor {

// Picture size (after frame cropping) and profile from the first sequence
// parameter set (NAL type 7) of an Annex B byte stream.
std::optional<StreamHeader> read_h264_sps(const std::uint8_t* data, std::size_t size);

}  // namespace cvn::kalvor
