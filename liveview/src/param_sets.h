// Decoder configurations the frame handler keeps per codec, cut out of the
// first usable frame: H.264 and H.265 parameter sets, MPEG-4 part 2 headers.
// Every scan stays inside the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvn::sorbin {

// The groups of parameter sets of a key frame, in the order they come. The
// frame's first unit must be an SPS; each group runs from an SPS through
// every directly following PPS, and the copy (start codes included) ends
// where the next other unit's start code begins. A later SPS begins another
// group: a camera's SDP sets come first (the parser puts them in front of
// the first frame), the stream's in-band ones after them. Start codes are
// 00 00 01 with or without a leading zero byte (encoders write both in one
// access unit). Empty when the frame does not begin its units with an SPS.
using ParameterSetGroups = std::vector<std::vector<std::uint8_t>>;
ParameterSetGroups H264ParameterSetGroups(const std::uint8_t* frame, std::size_t length);

// The same for H.265: each group a VPS, then every directly following SPS,
// PPS and prefix SEI.
ParameterSetGroups H265ParameterSetGroups(const std::uint8_t* frame, std::size_t length);

// The bytes of a key frame before its first group-of-VOP start code
// (00 00 01 B3); without one, all but the frame's last 4 bytes.
std::vector<std::uint8_t> Mpeg4Headers(const std::uint8_t* frame, std::size_t length);

}  // namespace cvn::sorbin
