// The URL reader and the percent escape pair every library shares, so that
// each URL splitter of the kit reads an authority by the same rules:
// scheme "://" [userinfo "@"] host [":" port] and the rest (RFC 3986
// section 3.2), with a bracketed IP literal host (section 3.2.2). Scheme and
// path are kept as written; the callers add their own limits on top. And
// the one form every log line and message shows a URL in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <cvnkit/byteio.h>

namespace cvn {

// RFC 3986 section 2.1: every "%" and two hex digits becomes that byte.
// A "%" that starts no such escape makes the text unreadable (nullopt).
inline std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The same, but a "%" that starts no escape stands for itself: what users
// type into a URL box ("50%off") still reaches the camera.
inline std::string percent_decode_lenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 &&
            (lo = hex_digit(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// RFC 3986 section 2.3: the unreserved characters (ASCII letters, digits and
// `keep`) stay, every other byte is written %XX (upper-case digits, section
// 2.1). Safe inside a user name, a password, a path segment or a query
// value. An HTML form (HTML 4.01 section 17.13.4) keeps "-_.*" and writes a
// blank as '+' instead.
inline std::string percent_encode(std::string_view s, std::string_view keep = "-._~", bool blank_as_plus = false) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (blank_as_plus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The pieces of a URL, as views into the text read.
struct UrlView {
    std::string_view scheme;     // before "://", as written
    std::string_view authority;  // between "://" and the path
    bool has_userinfo = false;
    std::string_view user;       // still percent-encoded
    bool has_password = false;
    std::string_view password;   // still percent-encoded
    std::string_view hostport;   // the authority after its user info
    std::string_view host;       // without the brackets of an IP literal
    std::string_view host_text;  // the host as written, brackets included
    bool ip_literal = false;     // the host was written in brackets
    bool has_port = false;
    std::string_view port;       // the text after the port's ':', unchecked
    std::string_view path;       // from the end of the authority to the end, query included
};

// Reads scheme "://" authority rest. The authority ends at the first of
// `authority_end` after "://" (RFC 3986: '/', '?' or '#'). The userinfo ends
// at the authority's last '@', so a password with an unescaped '@' still
// reads; the user ends at its first ':'. An IP literal is "[" ... "]",
// followed by nothing or ":" port; any other host ends at its last ':'.
// nullopt for a text without a non-empty scheme before "://", or a "[" with
// no "]" or with other text than a port after it. An empty host reads; the
// callers decide.
inline std::optional<UrlView> read_url(std::string_view url, std::string_view authority_end = "/?#") {
    const std::size_t sep = url.find("://");
    if (sep == 0 || sep == std::string_view::npos) return std::nullopt;
    UrlView v;
    v.scheme = url.substr(0, sep);
    const std::string_view rest = url.substr(sep + 3);
    const std::size_t end = rest.find_first_of(authority_end);
    v.authority = rest.substr(0, end);
    if (end != std::string_view::npos) v.path = rest.substr(end);

    std::string_view hostport = v.authority;
    if (const std::size_t at = hostport.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = hostport.substr(0, at);
        hostport.remove_prefix(at + 1);
        v.has_userinfo = true;
        const std::size_t colon = info.find(':');
        v.user = info.substr(0, colon);
        if (colon != std::string_view::npos) {
            v.has_password = true;
            v.password = info.substr(colon + 1);
        }
    }
    v.hostport = hostport;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        v.ip_literal = true;
        v.host = hostport.substr(1, close - 1);
        v.host_text = hostport.substr(0, close + 1);
        if (!after.empty()) {
            v.has_port = true;
            v.port = after.substr(1);
        }
    } else {
        const std::size_t colon = hostport.rfind(':');
        v.host = hostport.substr(0, colon);
        v.host_text = v.host;
        if (colon != std::string_view::npos) {
            v.has_port = true;
            v.port = hostport.substr(colon + 1);
        }
    }
    return v;
}

// A port text of one to five decimal digits, 0 to 65535; nullopt otherwise.
inline std::optional<int> read_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// The host as it stands in a URL: an IPv6 address goes back in brackets.
inline std::string url_host(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    std::string out = "[";
    out += host;
    out += ']';
    return out;
}

// A URL as a log line or a message shows it, never with a password: the
// user info is left out, and the value of a query parameter whose name holds
// "pass" or "pwd" in any case becomes "***" (cameras that take their
// credentials in the query, "?user=u&password=p"). Users type passwords with
// '/', '?', '#' and '@' unescaped, so unless the authority reads as a bare
// host (no user info, no ':'), all between "://" and the URL's last '@'
// goes; only a bare host keeps an '@' of its path.
inline std::string shown_url(std::string_view url) {
    std::string out(url);
    if (const std::size_t sep = out.find("://"); sep != std::string::npos) {
        const auto v = read_url(url);
        const bool bare_host = v && !v->has_userinfo && !v->has_port;
        const std::size_t at = out.rfind('@');
        if (!bare_host && at != std::string::npos && at > sep) out.erase(sep + 3, at - sep - 2);
    }
    const auto names_a_password = [](std::string_view name) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        return lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos;
    };
    const std::size_t query = out.find('?');
    if (query == std::string::npos) return out;
    for (std::size_t pos = query + 1; pos < out.size();) {
        std::size_t amp = out.find('&', pos);
        if (amp == std::string::npos) amp = out.size();
        const std::size_t eq = out.find('=', pos);
        if (eq != std::string::npos && eq < amp && names_a_password(std::string_view(out).substr(pos, eq - pos))) {
            out.replace(eq + 1, amp - eq - 1, "***");
            amp = eq + 4;
        }
        pos = amp + 1;
    }
    return out;
}

}  // namespace cvn
