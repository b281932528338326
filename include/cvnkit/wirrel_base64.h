// Standard Base64 (RFC 4648 §4: alphabet A-Z a-z 0-9 + /, "=" padding), the
// one implementation every library uses: Basic credentials, Base64 request
// bodies, SDP parameter sets, the relay stream.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cvn::net {

// Writes 4 * ceil(length / 3) characters to output (no terminating zero)
// and returns that count; 0 for empty or null input.
int Base64Encode(const void* input, int length, char* output);

// Appends the decoded bytes to out. False, with out unchanged, for a
// character outside the alphabet (blanks and line breaks included), a "="
// anywhere but in the last two places, padding that does not complete a
// group of four, or a last group of a single character. A last group
// without its padding still decodes: cameras leave it off.
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace cvn::net
