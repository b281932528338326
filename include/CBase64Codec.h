// Standard Base64 (RFC 4648 section 4, "=" padding) for the streamers: SDP
// parameter sets, relay records, the camera query component's command
// records. A thin object over cvn::net::Base64Encode / Base64Decode
// (wirrel_base64.h), which do the coding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::tarnel {

class CBase64Codec {
public:
    CBase64Codec();
    virtual ~CBase64Codec();
    CBase64Codec(const CBase64Codec&) = delete;
    CBase64Codec& operator=(const CBase64Codec&) = delete;

    // Keeps a copy of the bytes to encode (NULs included).
    void SetInput(const void* data, int length);
    // Encodes the input; the text length (4 * ceil(n / 3), 0 for none).
    int Encode();
    // When *inOutSize exceeds the text length: copies the text and its NUL,
    // sets *inOutSize to the length and returns it. Else writes an empty
    // text (when there is room for one byte), sets *inOutSize to 0 and
    // returns -1.
    int GetEncoded(char* out, int* inOutSize);
    const std::string& Encoded() const { return m_output; }

    // Appends the decoded bytes to out. False (out unchanged) for a character
    // outside the alphabet, a misplaced "=", or a length that is not a whole
    // number of groups once the padding is counted.
    static bool Decode(std::string_view text, std::vector<std::uint8_t>& out);
    static std::string Encode(const void* data, int length);

private:
    std::vector<std::uint8_t> m_input;
    std::string m_output;
};

}  // namespace cvn::tarnel
