// Standard Base64 (RFC 4648 §4, "=" padding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::tarnel {

class CBase64Codec {
public:
    // Appends the decoded bytes to out. False (out unchanged) for a character
    // outside the alphabet, a misplaced "=", or a length that is not a whole
    // number of groups once the padding is counted.
    static bool Decode(std::string_view text, std::vector<std::uint8_t>& out);
    static std::string Encode(const void* data, int length);
};

}  // namespace cvn::tarnel
