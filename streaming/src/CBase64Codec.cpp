#include <CBase64Codec.h>

#include <cstring>

#include <wirrel_http.h>

namespace cvn::tarnel {

namespace {
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

bool CBase64Codec::Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    // Cameras sometimes leave the padding off: a final group of 2 or 3
    // characters still decodes, one of 1 cannot be a byte.
    std::size_t n = text.size();
    std::size_t pad = 0;
    while (n > 0 && text[n - 1] == '=' && pad < 2) {
        --n;
        ++pad;
    }
    if (pad && (n + pad) % 4 != 0) return false;
    if (n % 4 == 1) return false;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int v = value_of(text[i]);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

CBase64Codec::CBase64Codec() = default;
CBase64Codec::~CBase64Codec() = default;

void CBase64Codec::SetInput(const void* data, int length) {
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
    std::string s(static_cast<std::size_t>((length + 2) / 3 * 4), '\0');
    int n = cvn::net::Base64Encode(data, length, s.data());
    s.resize(static_cast<std::size_t>(n));
    return s;
}

}  // namespace cvn::tarnel
