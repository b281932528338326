// HTTP Digest authentication pieces (RFC 2617, RFC 7616) shared by the
// request writer and the RTSP streamers, so the challenge reader and the
// hashes exist once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace cvn::net {

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // as the challenge names it; empty when absent (MD5)
    std::string qop;        // the one we answer with: "auth", "auth-int" or empty
    bool sess = false;      // algorithm is MD5-sess
    bool stale = false;     // stale=true: the nonce expired, the credentials were right (RFC 7616 §3.3)
};

// Reads a WWW-Authenticate value "Digest k=v, ...": parameters in any order,
// values as tokens or quoted strings (RFC 7235 §2.1). False when the text is
// not a Digest challenge.
bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& out);

// MD5 of the parts joined by ':'; false when MD5 is not available.
bool DigestMD5(std::initializer_list<std::string_view> parts, unsigned char out[16]);

// The request-digest of RFC 2617 §3.2.2.1 as 32 hex digits and a zero.
// entityHash: H(entity-body) as 32 hex digits, used for qop "auth-int".
bool DigestResponse(const DigestChallenge& challenge, std::string_view user,
                    std::string_view password, std::string_view method, std::string_view uri,
                    std::string_view nc, std::string_view cnonce, std::string_view entityHash,
                    char out[33]);

// A fresh client nonce: 32 lower-case hex digits from the system's secure
// random source, and a zero. False when no random bytes could be had.
bool DigestClientNonce(char out[33]);

// Text as a quoted-string: in double quotes, '"' and '\' escaped.
std::string DigestQuote(std::string_view text);

}  // namespace cvn::net
