/*
 * Turns the text of an HTTP authentication header into a choice of scheme and computes the hashes
 * that answer a Digest challenge. ChooseChallenge cuts each header value into single challenges
 * and ranks them, using ParseDigestChallenge to learn a Digest challenge's hash. The parsed
 * DigestChallenge then steers DigestResponse: its hash, sess and qop fields decide which strings
 * are hashed and in what order. Both parsers walk the text with Reader, and the hashing goes
 * through digest_parts. No state is kept between calls, and failure is reported by the return
 * value.
 */
#include <cvnkit/wirrel_digest.h>
#include <cvnkit/wirrel_http.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include <cvnkit/platform/random.h>

#include "text.h"

namespace cvn::net {
namespace {

using cvn::iequals;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 7230 §3.2.6 token characters, loosely: anything but separators we
// need to see.
bool is_token_char(char c) {
    return c != '=' && c != ',' && c != '"' && !is_space(c) && c != '\0';
}

// A cursor over text it does not own: the text must outlive the reader and the views that token()
// and item() hand out.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    // The zero at the end lets callers compare against a delimiter without testing done() first.
    char peek() const { return done() ? '\0' : s_[i_]; }
    void skip_space() {
        while (!done() && is_space(s_[i_])) ++i_;
    }
    // May be empty, and then the cursor has not moved; a loop calling this must step on by itself.
    std::string_view token() {
        size_t b = i_;
        while (!done() && is_token_char(s_[i_])) ++i_;
        return s_.substr(b, i_ - b);
    }
    // A token or a quoted-string (RFC 7230 §3.2.6), unescaped. An unclosed
    // quote runs to the end of the text.
    std::string value() {
        if (peek() != '"') return std::string(token());
        ++i_;
        std::string out;
        while (!done() && s_[i_] != '"') {
            // A backslash makes the next character literal, so \" does not close the string. As
            // the very last character it has nothing to escape and is kept.
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
            out.push_back(s_[i_++]);
        }
        if (!done()) ++i_;
        return out;
    }
    void skip(char c) {
        if (peek() == c) ++i_;
    }
    void advance() {
        if (!done()) ++i_;
    }
    // The name of the next item of a comma-separated list, with what
    // follows it: true and the name (and at() where it began), or false at
    // the end. Separators, and stray quotes or characters no name can
    // begin with, are stepped over.
    bool item(std::string_view& name, std::size_t& begin) {
        // Ends for any input: a round that finds no name still consumes at least one character,
        // through value() or advance().
        for (;;) {
            skip_space();
            while (peek() == ',') {
                skip(',');
                skip_space();
            }
            if (done()) return false;
            begin = i_;
            name = token();
            // Skipping blanks here lets param() see the '=' of "name = value" directly.
            skip_space();
            if (!name.empty()) return true;
            if (peek() == '"') value();
            else advance();
        }
    }
    // After a name: the value of "name=value", or false when no '=' follows.
    bool param(std::string& out) {
        if (peek() != '=') return false;
        skip('=');
        skip_space();
        out = value();
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// qop="auth,auth-int": answer with auth when offered (RFC 7616 §3.3).
std::string choose_qop(std::string_view list) {
    // With "auth-int, auth" the answer is "auth", whatever the order. A list with neither gives an
    // empty string, which makes DigestResponse use the form without nc and cnonce.
    bool auth = false, authint = false;
    size_t b = 0;
    // The last item sets b to size + 1, which ends the loop; b equal to size is still a valid,
    // empty item.
    while (b <= list.size()) {
        size_t e = list.find(',', b);
        if (e == std::string_view::npos) e = list.size();
        std::string_view item = list.substr(b, e - b);
        while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
        if (iequals(item, "auth")) auth = true;
        if (iequals(item, "auth-int")) authint = true;
        b = e + 1;
    }
    return auth ? "auth" : authint ? "auth-int" : "";
}

}  // namespace

// False only when the scheme is not Digest. A missing realm or nonce, or an unsupported algorithm,
// still returns true, so callers have to look at out.hash. Whatever out held before is cleared in
// both cases.
bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& out) {
    out = DigestChallenge{};
    Reader r(challenge);
    r.skip_space();
    if (!iequals(r.token(), "Digest")) return false;
    bool seen_realm = false, seen_nonce = false, seen_opaque = false, seen_alg = false,
         seen_qop = false, seen_stale = false;
    std::string_view name;
    std::size_t begin;
    std::string v;
    while (r.item(name, begin)) {
        if (!r.param(v)) break;  // another scheme's challenge follows
        // The first occurrence of a parameter counts.
        if (iequals(name, "realm") && !seen_realm) out.realm = v, seen_realm = true;
        else if (iequals(name, "nonce") && !seen_nonce) out.nonce = v, seen_nonce = true;
        else if (iequals(name, "opaque") && !seen_opaque) out.opaque = v, seen_opaque = true;
        else if (iequals(name, "algorithm") && !seen_alg) out.algorithm = v, seen_alg = true;
        else if (iequals(name, "qop") && !seen_qop) out.qop = choose_qop(v), seen_qop = true;
        else if (iequals(name, "stale") && !seen_stale) out.stale = iequals(v, "true"), seen_stale = true;
    }
    std::string_view alg = out.algorithm;
    constexpr std::string_view kSess = "-sess";
    // "MD5-sess" has 8 characters against 5, so the suffix is cut and "MD5" remains with sess set.
    // A bare "-sess" is not longer than the suffix, stays whole and ends up unsupported.
    out.sess = alg.size() > kSess.size() && iequals(alg.substr(alg.size() - kSess.size()), kSess);
    if (out.sess) alg.remove_suffix(kSess.size());
    // A challenge that names no algorithm means MD5.
    out.hash = alg.empty() || iequals(alg, "MD5")   ? DigestHash::kMD5
               : iequals(alg, "SHA-256")            ? DigestHash::kSHA256
                                                    : DigestHash::kUnsupported;
    return true;
}

std::vector<std::string> SplitChallenges(std::string_view value) {
    // A challenge begins with a scheme token that is not followed by '='
    // (an auth-param is "name=value"; a token68 ends in '=' only as
    // padding, behind its scheme).
    std::vector<std::string> out;
    Reader r(value);
    // npos means no scheme has been seen yet; parameters before the first scheme belong to no
    // challenge and are dropped.
    std::size_t start = std::string_view::npos;
    auto close = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        std::string_view c = value.substr(start, end - start);
        while (!c.empty() && (is_space(c.back()) || c.back() == ',')) c.remove_suffix(1);
        out.emplace_back(c);
    };
    std::string_view name;
    std::size_t begin;
    std::string ignored;
    while (r.item(name, begin)) {
        // Reading the value moves past its quotes, so a comma or a scheme name inside a quoted
        // string does not split the challenge.
        if (r.param(ignored)) continue;
        // In 'Basic realm="a", Digest nonce="b"' the name Digest begins at offset 17. That closes
        // the Basic challenge, whose trailing comma and blank are trimmed, and opens the next one.
        close(begin);
        start = begin;
    }
    close(value.size());
    return out;
}

// Returns 0 for nothing usable, 1 for Basic and 2 for Digest, with the text of the winner in
// chosen. SHA-256 outranks MD5, which outranks Basic.
int ChooseChallenge(const std::vector<std::string>& values, std::string& chosen) {
    chosen.clear();
    int best = 0, bestScheme = 0;
    for (const std::string& value : values) {
        for (std::string& challenge : SplitChallenges(value)) {
            std::string_view c(challenge);
            std::string_view scheme = c.substr(0, c.find_first_of(" \t"));
            int rank = 0, kind = 0;
            if (iequals(scheme, "Basic")) {
                rank = 1;
                kind = 1;
            } else if (DigestChallenge d; iequals(scheme, "Digest") && ParseDigestChallenge(c, d)) {
                rank = d.hash == DigestHash::kSHA256 ? 3 : d.hash == DigestHash::kMD5 ? 2 : 0;
                kind = 2;
            }
            // Strictly greater: among equals the first one offered wins, and rank 0 (unknown
            // scheme or unsupported hash) can never be chosen.
            if (rank > best) {
                best = rank;
                bestScheme = kind;
                // c and scheme point into the moved string and must not be used after this.
                chosen = std::move(challenge);
            }
        }
    }
    return bestScheme;
}

namespace {
// The parts joined by ':' through one of OpenSSL's digests; the byte count.
int digest_parts(const EVP_MD* md, std::initializer_list<std::string_view> parts, unsigned char* out) {
    if (!md) return 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return 0;
    bool first = true;
    for (std::string_view p : parts) {
        // The colon depends on position, not content: the parts "", "r", "p" hash as ":r:p".
        if (!first && EVP_DigestUpdate(ctx.get(), ":", 1) != 1) return 0;
        first = false;
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return 0;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 ? static_cast<int>(len) : 0;
}

const EVP_MD* evp_of(DigestHash hash) {
    switch (hash) {
        case DigestHash::kMD5: return EVP_md5();
        case DigestHash::kSHA256: return EVP_sha256();
        case DigestHash::kUnsupported: break;
    }
    // The null travels on as a failure: digest_parts returns 0 and DigestHex false.
    return nullptr;
}

// Lower case matters, because this text is itself hashed again in DigestResponse. The byte 0xA7
// becomes "a7".
std::string hex(const unsigned char* bytes, int n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}
}  // namespace

bool DigestMD5(std::initializer_list<std::string_view> parts, unsigned char out[16]) {
    return digest_parts(EVP_md5(), parts, out) == 16;
}

bool DigestHex(DigestHash hash, std::initializer_list<std::string_view> parts, std::string& out) {
    unsigned char h[EVP_MAX_MD_SIZE];
    const int n = digest_parts(evp_of(hash), parts, h);
    if (n <= 0) return false;
    // Assigned only once hashing is over, so out keeps its old content on failure.
    out = hex(h, n);
    return true;
}

// Hashes the credentials into ha1 and the request into ha2, then joins both with the nonce.
// entityHash counts only for auth-int. Without a qop, nc is ignored and cnonce matters only for a
// session algorithm.
bool DigestResponse(const DigestChallenge& ch, std::string_view user, std::string_view password,
                    std::string_view method, std::string_view uri, std::string_view nc,
                    std::string_view cnonce, std::string_view entityHash, std::string& out) {
    std::string ha1, ha2;
    if (ch.sess && ch.hash == DigestHash::kMD5) {
        // RFC 2617 §3.2.2.2 and its reference code: the raw 16 bytes of the
        // first hash, not their hex text.
        unsigned char h[16];
        if (!DigestMD5({user, ch.realm, password}, h)) return false;
        // The length is given explicitly because raw hash bytes may contain zeros.
        std::string_view raw(reinterpret_cast<const char*>(h), sizeof h);
        if (!DigestHex(ch.hash, {raw, ch.nonce, cnonce}, ha1)) return false;
    } else {
        if (!DigestHex(ch.hash, {user, ch.realm, password}, ha1)) return false;
        // RFC 7616 §3.4.2: H(H(user:realm:password):nonce:cnonce), in hex.
        if (ch.sess && !DigestHex(ch.hash, {std::string(ha1), ch.nonce, cnonce}, ha1)) return false;
    }
    bool ok = iequals(ch.qop, "auth-int") ? DigestHex(ch.hash, {method, uri, entityHash}, ha2)
                                          : DigestHex(ch.hash, {method, uri}, ha2);
    if (!ok) return false;
    // The qop text is part of the hash, so the request has to send the same spelling as ch.qop.
    return ch.qop.empty() ? DigestHex(ch.hash, {ha1, ch.nonce, ha2}, out)
                          : DigestHex(ch.hash, {ha1, ch.nonce, nc, cnonce, ch.qop, ha2}, out);
}

// MD5 only, since the fixed buffer holds 32 hex digits and a terminator while SHA-256 needs 64
// digits. out is untouched on failure.
bool DigestResponse(const DigestChallenge& ch, std::string_view user, std::string_view password,
                    std::string_view method, std::string_view uri, std::string_view nc,
                    std::string_view cnonce, std::string_view entityHash, char out[33]) {
    std::string text;
    if (ch.hash != DigestHash::kMD5 ||
        !DigestResponse(ch, user, password, method, uri, nc, cnonce, entityHash, text) || text.size() != 32)
        return false;
    std::memcpy(out, text.c_str(), 33);
    return true;
}

// On false no nonce was produced and out must not be used.
bool DigestClientNonce(char out[33]) {
    unsigned char r[16];
    if (!cvn::platform::secure_random(r, sizeof r)) return false;
    _UCharToDigestHexStr(r, out);
    return true;
}

// The reverse of Reader::value(): a"b becomes "a\"b", outer quotes included.
std::string DigestQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace cvn::net
