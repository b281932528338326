/*
 * Encodes bytes as Base64 and renders 16-byte digests as lower-case hexadecimal, both into buffers
 * that the caller must size beforehand.
 */
#include <wirrel_http.h>

namespace cvn::net {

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
    // One or two bytes are left over here. The missing ones count as zero bits and '=' fills the
    // group, so a lone 'M' becomes "TQ==".
    if (int rest = length - i; rest > 0) {
        unsigned v = unsigned(in[i]) << 16;
        if (rest == 2) v |= unsigned(in[i + 1]) << 8;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    // The count returned is the only mark of the end, as no null is written.
    return static_cast<int>(out - output);
}

void _UCharToDigestHexStr(const unsigned char* digest, char* output) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high nibble goes first: 0x3f becomes "3f".
    for (int i = 0; i < 16; ++i) {
        output[2 * i] = kHex[digest[i] >> 4];
        output[2 * i + 1] = kHex[digest[i] & 15];
    }
    output[32] = '\0';
}

}  // namespace cvn::net
