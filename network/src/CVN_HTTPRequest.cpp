/*
 * Builds an HTTP-style request from a command, URI, version, header list and body, and serialises
 * it into a caller's buffer. Setters only store their parts; GetRequest settles the
 * Content-Length, checks the header for injected lines, measures the whole and then writes it. A
 * header with an empty value stays in the list but is not sent, which is how headers are
 * withdrawn. Digest credentials are computed from the command and URI, so both must be set before
 * SetAuthorization.
 */
#include <cvnkit/wirrel_digest.h>
#include <cvnkit/wirrel_http.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <brevik.h>
#include <cvnkit/platform/unicode.h>

#include "text.h"

namespace cvn::net {
namespace {

using cvn::iequals;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// RFC 7230 §3.2: a field name is a token; a colon, blank or control byte in
// it would let the name forge another field.
bool is_field_name(std::string_view s) {
    if (s.empty()) return false;
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fall under the
    // control-byte test.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f || c == ':') return false;
    return true;
}

// Wide text to our narrow code page (UTF-8) through the platform's text
// layer; null stays null.
std::optional<std::string> narrow(const char16_t* w) {
    if (!w) return std::nullopt;
    return cvn::platform::utf16_to_utf8(w);
}

std::optional<std::string> narrow(const wchar_t* w) {
    if (!w) return std::nullopt;
    std::u16string u;
    for (; *w; ++w) {
        auto c = static_cast<char32_t>(*w);
        // Where wchar_t holds whole code points, those above 0xFFFF are split into a surrogate
        // pair: U+1F600 leaves 0xF600 after the subtraction and becomes D83D DE00. Where it holds
        // UTF-16 units, they pass through unchanged.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            u.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            u.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            // Values past the Unicode range, negative ones included after the cast, become the
            // replacement character.
            u.push_back(c > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(c));
        }
    }
    return cvn::platform::utf16_to_utf8(u);
}

// The pointer is borrowed from the optional, so the callers keep theirs in local variables until
// AddHeader has copied the text.
const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

CVN_HTTPRequest::CVN_HTTPRequest() = default;

CVN_HTTPRequest::CVN_HTTPRequest(const char* version) {
    if (version) m_version = version;
}

CVN_HTTPRequest::~CVN_HTTPRequest() = default;

int CVN_HTTPRequest::SendRequest(CVN_NetClient* client) { return CVN_NetRequest::SendRequest(client); }

void CVN_HTTPRequest::SetCommand(const char* command) { m_command = command ? command : ""; }
void CVN_HTTPRequest::SetUri(const char* uri) { m_uri = uri ? uri : ""; }
void CVN_HTTPRequest::SetVersion(const char* version) { m_version = version ? version : ""; }
const char* CVN_HTTPRequest::GetCommand() const { return m_command.c_str(); }
const char* CVN_HTTPRequest::GetUri() const { return m_uri.c_str(); }

_httheaderitm* CVN_HTTPRequest::_findheader(const char* name) {
    for (auto& h : m_headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

// Replaces the value of an existing header, matched without regard to case, so that a name set
// through here occurs once and keeps its place and first spelling. A null value counts as empty
// and thereby withdraws the header.
void CVN_HTTPRequest::_setheader(const char* name, const char* value) {
    if (!name || !*name) return;
    if (!value) value = "";
    if (auto* h = _findheader(name)) h->value = value;
    else m_headers.push_back({name, value});
}

void CVN_HTTPRequest::AddHeader(const char* name, const char* value) {
    // A length set by the caller is no longer ours to clear when the body is empty. With a body
    // and autocontentlength on, GetRequest still overwrites it.
    if (name && iequals(name, "Content-Length")) m_autolength = false;
    _setheader(name, value);
}

void CVN_HTTPRequest::AddHeader(const char* name, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    AddHeader(name, text);
}

void CVN_HTTPRequest::AddHeader(const wchar_t* name, const wchar_t* value) {
    auto n = narrow(name), v = narrow(value);
    AddHeader(c_or_null(n), c_or_null(v));
}

void CVN_HTTPRequest::AddHeader(const char16_t* name, const char16_t* value) {
    auto n = narrow(name), v = narrow(value);
    AddHeader(c_or_null(n), c_or_null(v));
}

void CVN_HTTPRequest::AddContent(const void* data, int length) {
    if (!data || length <= 0) return;
    size_t need = m_body.size() + static_cast<size_t>(length);
    // Capacity grows to a multiple of 1024 above the need, so that small appends seldom
    // reallocate: a need of 1500 bytes reserves 2048.
    if (m_body.capacity() < need) m_body.reserve((need / 1024 + 1) * 1024);
    const char* p = static_cast<const char*>(data);
    m_body.insert(m_body.end(), p, p + length);
}

void CVN_HTTPRequest::SetContent(const void* data, int length) {
    m_body.clear();
    AddContent(data, length);
}

// Appends another request in its serialised form as body data. The first call asks for the size,
// the second fills the space; if that fails, the body returns to its old length.
void CVN_HTTPRequest::AddRequest(CVN_NetRequest* other) {
    if (!other) return;
    int n = other->GetRequest(nullptr, 0);
    if (n <= 0) return;
    size_t old = m_body.size();
    m_body.resize(old + static_cast<size_t>(n));
    if (other->GetRequest(m_body.data() + old, n) != 0) m_body.resize(old);
}

// Drops headers and body only. Command, URI, version and the authorization state remain for the
// next request.
void CVN_HTTPRequest::Reset() {
    m_headers.clear();
    m_body.clear();
    m_autolength = false;
}

void CVN_HTTPRequest::SetResponseObject(CVN_HTTPResponse* response) { m_response = response; }
CVN_HTTPResponse* CVN_HTTPRequest::GetResponseObject() { return m_response; }

// Size of the body as sent, after Base64 if that is on: 10 bytes count as 16. Returns -1 when the
// result does not fit in an int.
int CVN_HTTPRequest::_bodylength() const {
    long long n = static_cast<long long>(m_body.size());
    if (base64content) n = 4 * ((n + 2) / 3);
    return n > 0x7fffffffLL ? -1 : static_cast<int>(n);
}

std::string CVN_HTTPRequest::_encodedbody() const {
    if (!base64content) return std::string(m_body.begin(), m_body.end());
    std::string out(4 * ((m_body.size() + 2) / 3), '\0');
    Base64Encode(m_body.data(), static_cast<int>(m_body.size()), out.data());
    return out;
}

// Returns the reason the header must not be sent, or an empty string when nothing stands against
// it. Headers with empty values are passed over because they never reach the wire.
std::string CVN_HTTPRequest::_refusal() const {
    if (has_line_break(m_command)) return "the command holds a line break";
    if (has_line_break(m_uri)) return "the URI holds a line break";
    if (has_line_break(m_version)) return "the version holds a line break";
    for (const auto& h : m_headers) {
        if (h.value.empty()) continue;
        // The name is cut at its first line break so that the log message stays on one line.
        if (!is_field_name(h.name) || has_line_break(h.value))
            return "header \"" + h.name.substr(0, h.name.find_first_of("\r\n")) + "\" is malformed";
    }
    return {};
}

// Returns 0 once the request is written, the size needed when the buffer is null or too small, and
// -1 when the request is refused or too large. No terminating null is added. Even a size query
// updates the Content-Length entry, so that measuring and writing see the same headers.
int CVN_HTTPRequest::GetRequest(char* buffer, int size) {
    const int bodylen = _bodylength();
    if (bodylen < 0) return -1;

    if (autocontentlength) {
        if (!m_body.empty()) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", bodylen);
            _setheader("Content-Length", text);
            m_autolength = true;
        } else if (auto* h = _findheader("Content-Length")) {
            // A length we wrote for an earlier body would make the peer wait
            // for bytes that never come.
            if (m_autolength) h->value.clear();
            m_autolength = false;
        } else {
            // The empty entry reserves the header's place in the order; it is not sent until a
            // later body gives it a value.
            m_headers.push_back({"Content-Length", ""});
        }
    }

    long long needed = bodylen;
    long long headerbytes = 0;
    if (!contentonly) {
        if (std::string why = _refusal(); !why.empty()) {
            // Bytes from outside must never split the request and smuggle in
            // lines of their own.
            cvn::log::ilog_info("Request refused: %s", why.c_str());
            return -1;
        }
        // The 2 stands for the blanks around the URI, and the 1 below for the blank behind each
        // separator. These sums must match the put calls further down exactly, since the copying
        // itself checks no bounds.
        headerbytes = static_cast<long long>(m_command.size() + m_uri.size() + m_version.size()) + 2 +
                      static_cast<long long>(m_lineend.size() + m_headerend.size());
        for (const auto& h : m_headers)
            if (!h.value.empty())
                headerbytes += static_cast<long long>(h.name.size() + m_separator.size() + 1 +
                                                      h.value.size() + m_lineend.size());
        needed += headerbytes;
    }
    if (needed > 0x7fffffffLL) return -1;
    if (!buffer || size < needed) return static_cast<int>(needed);

    char* out = buffer;
    auto put = [&out](std::string_view s) {
        std::memcpy(out, s.data(), s.size());
        out += s.size();
    };
    if (!contentonly) {
        put(m_command);
        put(" ");
        put(m_uri);
        put(" ");
        put(m_version);
        put(m_lineend);
        for (const auto& h : m_headers) {
            if (h.value.empty()) continue;
            put(h.name);
            put(m_separator);
            put(" ");
            put(h.value);
            put(m_lineend);
        }
        put(m_headerend);
    }
    if (!m_body.empty()) {
        if (base64content) out += Base64Encode(m_body.data(), static_cast<int>(m_body.size()), out);
        else put(std::string_view(m_body.data(), m_body.size()));
    }
    // Counts the leading bytes that are not Base64: the header alone when the body is encoded,
    // otherwise the whole request.
    m_logplain = static_cast<int>(base64content ? headerbytes : needed);
    return 0;
}

void CVN_HTTPRequest::SetAuthorizationType(const char* challenge) {
    if (!challenge) return;
    // One header may list several challenges: the strongest we speak counts.
    std::string chosen;
    const int scheme = ChooseChallenge({challenge}, chosen);
    // 1 selects Basic and drops any stored challenge, 2 selects Digest. Any other result leaves
    // the earlier choice in force.
    if (scheme == 1) {
        m_scheme = 0;
        m_challenge.clear();
    } else if (scheme == 2) {
        m_scheme = 1;
        m_challenge = std::move(chosen);
        // The count belongs to the server's nonce, so a new challenge starts it again.
        m_noncecount = 0;
    }
}

void CVN_HTTPRequest::SetAuthorization(const char* user, const char* password) {
    // A null user withdraws the credentials by emptying the header.
    if (!user) {
        AddHeader("Authorization", "");
        return;
    }
    if (!password) password = "";
    if (m_scheme == 0) {
        std::string cred = std::string(user) + ":" + password;
        // Six characters for "Basic " plus the encoded size: "a:b" has 3 bytes and needs 6 + 4 =
        // 10.
        std::string value(6 + 4 * ((cred.size() + 2) / 3), '\0');
        std::memcpy(value.data(), "Basic ", 6);
        Base64Encode(cred.data(), static_cast<int>(cred.size()), value.data() + 6);
        AddHeader("Authorization", value.c_str());
        return;
    }
    _digestauthorization(user, password);
}

// Answers the stored challenge and sets the Authorization header. Each early return leaves the
// header and the nonce count as they were, so an older value may remain. With auth-int the body
// must be final too, because its hash enters the response.
void CVN_HTTPRequest::_digestauthorization(const char* user, const char* password) {
    DigestChallenge ch;
    if (m_challenge.empty() || !ParseDigestChallenge(m_challenge, ch) || ch.hash == DigestHash::kUnsupported) return;
    char cnonce[33];
    if (!DigestClientNonce(cnonce)) return;
    char nc[9];
    // Eight hexadecimal digits; the first answer to a challenge carries 00000001. The member
    // itself advances only after a response has been computed.
    std::snprintf(nc, sizeof nc, "%08x", m_noncecount + 1);

    std::string entity;
    if (ch.qop == "auth-int") {
        // H(entity-body) over the body as it goes on the wire (RFC 2617
        // §3.2.2.3, RFC 7616 §3.4.3), with the challenge's hash.
        if (!DigestHex(ch.hash, {_encodedbody()}, entity)) return;
    }
    std::string response;
    if (!DigestResponse(ch, user, password, m_command, m_uri, nc, cnonce, entity, response)) return;
    ++m_noncecount;

    std::string v = "Digest username=" + DigestQuote(user) + ",realm=" + DigestQuote(ch.realm) +
                    ",nonce=" + DigestQuote(ch.nonce) + ",uri=" + DigestQuote(m_uri);
    // The server must be told the algorithm we answered with when it named
    // one (RFC 2617 §3.2.2, RFC 7616 §3.4: absent means MD5); it is one of
    // MD5, SHA-256 and their -sess forms, in the server's own spelling.
    if (!ch.algorithm.empty()) v += ",algorithm=" + ch.algorithm;
    if (!ch.qop.empty()) {
        v += ",cnonce=";
        v += DigestQuote(cnonce);
        v += ",qop=" + DigestQuote(ch.qop) + ",nc=" + nc;
    }
    v += ",response=" + DigestQuote(response);
    if (!ch.opaque.empty()) v += ",opaque=" + DigestQuote(ch.opaque);
    AddHeader("Authorization", v.c_str());
}

}  // namespace cvn::net
