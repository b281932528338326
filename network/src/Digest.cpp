#include <wirrel_digest.h>
#include <wirrel_http.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include <platform/random.h>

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

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    void skip_space() {
        while (!done() && is_space(s_[i_])) ++i_;
    }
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

private:
    std::string_view s_;
    size_t i_ = 0;
};

// qop="auth,auth-int": answer with auth when offered (RFC 7616 §3.3).
std::string choose_qop(std::string_view list) {
    bool auth = false, authint = false;
    size_t b = 0;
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

bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& out) {
    out = DigestChallenge{};
    Reader r(challenge);
    r.skip_space();
    if (!iequals(r.token(), "Digest")) return false;
    bool seen_realm = false, seen_nonce = false, seen_opaque = false, seen_alg = false,
         seen_qop = false, seen_stale = false;
    for (;;) {
        r.skip_space();
        while (r.peek() == ',') {
            r.skip(',');
            r.skip_space();
        }
        if (r.done()) break;
        std::string_view name = r.token();
        r.skip_space();
        if (name.empty()) {  // a stray separator or quote: step over it
            if (r.peek() == '"') r.value();
            else r.advance();
            continue;
        }
        if (r.peek() != '=') break;  // another scheme's challenge follows
        r.skip('=');
        r.skip_space();
        std::string v = r.value();
        // The first occurrence of a parameter counts.
        if (iequals(name, "realm") && !seen_realm) out.realm = v, seen_realm = true;
        else if (iequals(name, "nonce") && !seen_nonce) out.nonce = v, seen_nonce = true;
        else if (iequals(name, "opaque") && !seen_opaque) out.opaque = v, seen_opaque = true;
        else if (iequals(name, "algorithm") && !seen_alg) out.algorithm = v, seen_alg = true;
        else if (iequals(name, "qop") && !seen_qop) out.qop = choose_qop(v), seen_qop = true;
        else if (iequals(name, "stale") && !seen_stale) out.stale = iequals(v, "true"), seen_stale = true;
    }
    out.sess = iequals(out.algorithm, "md5-sess");
    return true;
}

bool DigestMD5(std::initializer_list<std::string_view> parts, unsigned char out[16]) {
    const EVP_MD* md = EVP_md5();
    if (!md) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    bool first = true;
    for (std::string_view p : parts) {
        if (!first && EVP_DigestUpdate(ctx.get(), ":", 1) != 1) return false;
        first = false;
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 16;
}

bool DigestResponse(const DigestChallenge& ch, std::string_view user, std::string_view password,
                    std::string_view method, std::string_view uri, std::string_view nc,
                    std::string_view cnonce, std::string_view entityHash, char out[33]) {
    unsigned char h[16];
    char ha1[33], ha2[33];
    if (!DigestMD5({user, ch.realm, password}, h)) return false;
    if (ch.sess) {
        // RFC 2617 §3.2.2.2 and its reference code: the raw 16 bytes of the
        // first hash, not their hex text.
        std::string_view raw(reinterpret_cast<const char*>(h), sizeof h);
        unsigned char s[16];
        if (!DigestMD5({raw, ch.nonce, cnonce}, s)) return false;
        std::memcpy(h, s, sizeof h);
    }
    _UCharToDigestHexStr(h, ha1);
    bool ok = iequals(ch.qop, "auth-int") ? DigestMD5({method, uri, entityHash}, h)
                                          : DigestMD5({method, uri}, h);
    if (!ok) return false;
    _UCharToDigestHexStr(h, ha2);
    ok = ch.qop.empty() ? DigestMD5({ha1, ch.nonce, ha2}, h)
                        : DigestMD5({ha1, ch.nonce, nc, cnonce, ch.qop, ha2}, h);
    if (!ok) return false;
    _UCharToDigestHexStr(h, out);
    return true;
}

bool DigestClientNonce(char out[33]) {
    unsigned char r[16];
    if (!cvn::platform::secure_random(r, sizeof r)) return false;
    _UCharToDigestHexStr(r, out);
    return true;
}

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
