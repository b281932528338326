// HTTP Digest authentication pieces (RFC 2617, RFC 7616) and the choice
// among a server's challenges, shared by the request writer and the
// streamers, so the challenge reader and the hashes exist once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::net {

// The hash of a Digest challenge's algorithm (RFC 7616 §3.3): MD5 when the
// challenge names none.
enum class DigestHash { kMD5, kSHA256, kUnsupported };

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // as the challenge names it; empty when absent (MD5)
    std::string qop;        // the one we answer with: "auth", "auth-int" or empty
    bool sess = false;      // algorithm is MD5-sess or SHA-256-sess
    bool stale = false;     // stale=true: the nonce expired, the credentials were right (RFC 7616 §3.3)
    DigestHash hash = DigestHash::kMD5;
};

// Reads a WWW-Authenticate value "Digest k=v, ...": parameters in any order,
// values as tokens or quoted strings (RFC 7235 §2.1). False when the text is
// not a Digest challenge.
bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& out);

// The challenges of WWW-Authenticate values, each value possibly a list of
// several (RFC 7235 §4.1), as texts that begin with their scheme.
std::vector<std::string> SplitChallenges(std::string_view value);

// Of the challenges in these WWW-Authenticate values, the strongest we can
// answer (RFC 7616 §3.7: Digest with SHA-256 before Digest with MD5, both
// before Basic; the first of equals) into chosen. Returns 2 for Digest, 1
// for Basic, 0 when none is ours (chosen is then empty): credentials go
// only to a server that asked for them in a scheme we speak.
int ChooseChallenge(const std::vector<std::string>& values, std::string& chosen);

// MD5 of the parts joined by ':'; false when MD5 is not available.
bool DigestMD5(std::initializer_list<std::string_view> parts, unsigned char out[16]);
// The hash of the parts joined by ':' as lower-case hex (32 digits for
// MD5, 64 for SHA-256); false when the hash is not available.
bool DigestHex(DigestHash hash, std::initializer_list<std::string_view> parts, std::string& out);

// The request-digest of RFC 2617 §3.2.2.1 and RFC 7616 §3.4.1 in hex, with
// the challenge's hash. entityHash: H(entity-body) in hex, for qop
// "auth-int".
bool DigestResponse(const DigestChallenge& challenge, std::string_view user,
                    std::string_view password, std::string_view method, std::string_view uri,
                    std::string_view nc, std::string_view cnonce, std::string_view entityHash,
                    std::string& out);
// The same into 32 hex digits and a zero, for callers with an MD5-sized
// buffer: false for a challenge whose hash is not MD5 (its digest would
// not fit).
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
