/*
 * Converts bytes to Base64 text and back, and writes 16-byte digests as hexadecimal. The encoder
 * fills a buffer the caller has sized, while the decoder appends to a vector and restores its old
 * length on failure.
 */
#include <cvnkit/wirrel_base64.h>
#include <cvnkit/wirrel_http.h>

namespace cvn::net {

// Writes 4 * ((length + 2) / 3) characters without a terminating null and returns that count, or 0
// for null or empty input. The bytes of "Man" form 0x4D616E and give "TWFu".
int Base64Encode(const void* input, int length, char* output) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!input || length <= 0 || !output) return 0;
    const auto* in = static_cast<const unsigned char*>(input);
    char* out = output;
    int i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    if (int rest = length - i; rest > 0) {
        unsigned v = unsigned(in[i]) << 16;
        if (rest == 2) v |= unsigned(in[i + 1]) << 8;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return static_cast<int>(out - output);
}

namespace {

// Value of a Base64 character, -1 outside the alphabet.
constexpr int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    std::size_t n = text.size();
    std::size_t pad = 0;
    // Padding is optional, but when present it must complete a group of four: both "TWE=" and
    // "TWE" decode to "Ma".
    while (n > 0 && text[n - 1] == '=' && pad < 2) {
        --n;
        ++pad;
    }
    if (pad && (n + pad) % 4 != 0) return false;
    if (n % 4 == 1) return false;  // six bits cannot make a byte
    const std::size_t start = out.size();
    out.reserve(start + n / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) {
            out.resize(start);
            return false;
        }
        // Old bits may run off the top of acc, since fewer than eight of them are still pending
        // after each step. For "TWE", 19 and 22 make 1238, and 1238 >> 4 gives 77, 'M'.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return true;
}

// Needs 16 readable bytes and room for 33 characters, the terminating null included.
void _UCharToDigestHexStr(const unsigned char* digest, char* output) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        output[2 * i] = kHex[digest[i] >> 4];
        output[2 * i + 1] = kHex[digest[i] & 15];
    }
    output[32] = '\0';
}

}  // namespace cvn::net
