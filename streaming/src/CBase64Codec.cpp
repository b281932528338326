/*
 * Encodes and decodes Base64 through the network library, in one call or in steps: SetInput copies
 * the bytes, Encode builds the text and GetEncoded copies it out.
 */
#include <CBase64Codec.h>

#include <cstring>

#include <cvnkit/wirrel_base64.h>

namespace cvn::tarnel {

// The coder itself is the network library's: one alphabet, one set of
// refusals for every user of Base64 in the kit.
bool CBase64Codec::Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    return cvn::net::Base64Decode(text, out);
}

CBase64Codec::CBase64Codec() = default;
CBase64Codec::~CBase64Codec() = default;

void CBase64Codec::SetInput(const void* data, int length) {
    // Null data or a length of 0 or less leaves the input empty, and Encode then produces empty
    // text.
    m_input.clear();
    if (data && length > 0) m_input.assign(static_cast<const std::uint8_t*>(data),
                                           static_cast<const std::uint8_t*>(data) + length);
}

int CBase64Codec::Encode() {
    m_output = Encode(m_input.data(), static_cast<int>(m_input.size()));
    return static_cast<int>(m_output.size());
}

int CBase64Codec::GetEncoded(char* out, int* inOutSize) {
    if (!out || !inOutSize) return -1;
    const int n = static_cast<int>(m_output.size());
    // Strictly greater, to leave room for the terminator: 8 characters need a size of at least 9,
    // and 8 is reported back.
    if (*inOutSize > n) {
        std::memcpy(out, m_output.c_str(), static_cast<std::size_t>(n) + 1);
        *inOutSize = n;
        return n;
    }
    if (*inOutSize >= 1) out[0] = '\0';
    *inOutSize = 0;
    return -1;
}

std::string CBase64Codec::Encode(const void* data, int length) {
    if (!data || length <= 0) return {};
    // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    std::string s(static_cast<std::size_t>((length + 2) / 3 * 4), '\0');
    int n = cvn::net::Base64Encode(data, length, s.data());
    s.resize(static_cast<std::size_t>(n));
    return s;
}

}  // namespace cvn::tarnel
