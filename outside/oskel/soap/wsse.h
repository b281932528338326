// WS-Security UsernameToken with PasswordDigest (OASIS WSS UsernameToken
// Profile 1.0, section 3.1): Base64(SHA-1(nonce + created + password)),
// which both the client and the test device compute.
#pragma once

#include <string>

namespace cvn::oskel {

inline constexpr const char* kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr const char* kBase64EncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

std::string Base64Encode(const std::string& bytes);
// Empty for text that is no Base64.
std::string Base64Decode(const std::string& text);
// nonce as raw bytes; the answer in Base64.
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password);

}  // namespace cvn::oskel
