#pragma once

#include "stream_header.h"

namespace cvn::kalvor {

// Picture size from the first sequence header of an MPEG-1/MPEG-2 video
// stream, widened by the sequence extension that follows it in MPEG-2; the
// profile from that extension.
std::optional<StreamHeader> read_mpeg2_sequence(const std::uint8_t* data, std::size_t size);

}  // namespace cvn::kalvor
