/*
 * Turns text from peers and callers into numbers, URL parts and encoded strings. `trim` and
 * `split_url` hand back views, not copies, so the caller's text must outlive what they return. URL
 * cutting rests on `read_url`; `split_url` falls back to treating the whole text as the host, and
 * `url_without_credentials` to returning it unchanged.
 */
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace cvn::tarnel {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void copy_bounded(std::string_view s, char* out, int size) {
    if (!out || size <= 0) return;
    std::size_t n = std::min(s.size(), static_cast<std::size_t>(size - 1));
    // The test keeps an empty view's possibly null pointer away from `memcpy`. With size 4,
    // "abcdef" gives n = 3 and "abc" plus the NUL.
    if (n) std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

bool parse_int(std::string_view s, int* out, std::size_t* used) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::size_t start = i;
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        // Checking after each digit keeps `v` far from overflowing. 2147483648 passes here because
        // "-2147483648" is valid; without the minus the range test below rejects it.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
        ++i;
    }
    if (i == start) return false;
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    if (out) *out = static_cast<int>(v);
    if (used) *used = i;
    return true;
}

UrlParts split_url(std::string_view url) {
    UrlParts p;
    const auto v = read_url(url, "/");
    if (!v || v->scheme.find(':') != std::string_view::npos) {
        p.host = url;
        return p;
    }
    p.has_scheme = true;
    p.scheme = v->scheme;
    p.path = v->path;
    p.host = v->host_text;
    // Only leading digits count: "554abc" yields "554", "abc" an empty port.
    std::size_t n = 0;
    while (n < v->port.size() && v->port[n] >= '0' && v->port[n] <= '9') ++n;
    p.port = v->port.substr(0, n);
    if (p.host.empty()) {
        // Nothing to call a host: the whole text stands for it, as with no scheme.
        p.host = url;
    }
    return p;
}

bool is_absolute_url(std::string_view s) {
    std::size_t sep = s.find("://");
    if (sep == 0 || sep == std::string_view::npos) return false;
    for (std::size_t i = 0; i < sep; ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string url_without_credentials(std::string_view url) {
    const auto v = read_url(url, "/");
    if (!v || !v->has_userinfo) return std::string(url);
    std::string out(v->scheme);
    out += "://";
    out += v->hostport;
    out += v->path;
    return out;
}

std::string form_encode(std::string_view s) { return percent_encode(s, "-_.*", true); }

}  // namespace cvn::tarnel
