/*
 * Wraps OpenSSL's Base64 and SHA-1 calls for binary-carrying strings; PasswordDigest hashes its
 * joined inputs and encodes the result with Base64Encode.
 */
#include "wsse.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

namespace cvn::oskel {

std::string Base64Encode(const std::string& bytes) {
    // Four characters per started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock appends: 5 bytes need 8 + 1.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string Base64Decode(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return {};
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // Each trailing '=' takes one byte off: "QQ==" decodes to 3 bytes, of which 1 remains.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    return std::string(reinterpret_cast<char*>(out.data()), size);
}

// The nonce must be the raw bytes, not the Base64 text sent beside the digest, or the two sides
// compute different values.
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password) {
    const std::string input = nonce + created + password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace cvn::oskel
