// HTTP multipart/x-mixed-replace helpers shared by the multipart streamers
// and the cutters: the boundary of a Content-Type and a byte search that
// works on pictures (which hold NULs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <cvnkit/byteio.h>

namespace cvn::multipart {

inline constexpr std::size_t kBoundaryMax = 255;

// The boundary of a "multipart/x-mixed-replace" Content-Type: the value of
// its parameter named "boundary" (any case, in any place among the
// parameters, RFC 2045 5.1), a token or a quoted-string, with "--" in front
// unless it already holds "--" (RFC 2046 5.1.1 delimiters are "--" +
// boundary; some cameras put the hyphens in the parameter). Empty when the
// type is not multipart or names no boundary.
inline std::string boundary(std::string_view contentType) {
    constexpr std::string_view kType = "multipart/x-mixed-replace";
    if (!cvn::istarts_with(contentType, kType)) return {};
    std::string_view rest = contentType.substr(kType.size());
    auto skip = [&rest](std::string_view set) {
        while (!rest.empty() && set.find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    };
    while (!rest.empty()) {
        skip("; \t");
        std::size_t n = rest.find_first_of("=; \t");
        std::string_view name = rest.substr(0, n);
        rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
        skip(" \t");
        if (rest.empty() || rest.front() != '=') continue;  // a parameter without a value
        rest.remove_prefix(1);
        skip(" \t");
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            // quoted-string (RFC 822 3.3): a backslash takes the next byte
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            rest.remove_prefix(std::min(i + 1, rest.size()));
        } else {
            std::size_t end = rest.find_first_of("; \t\r\n");
            value.assign(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        if (!cvn::iequals(name, "boundary")) continue;
        if (value.empty()) return {};
        std::string b;
        if (value.find("--") == std::string::npos) b = "--";
        b.append(value, 0, kBoundaryMax - b.size());
        return b;
    }
    return {};
}

// First occurrence of needle in [hay + from, hay + n), or -1. memchr finds
// candidates for the needle's first byte, so runs of unrelated bytes go at
// memchr's speed.
inline std::ptrdiff_t find(const std::uint8_t* hay, std::size_t n, const std::uint8_t* needle, std::size_t m,
                           std::size_t from = 0) {
    if (m == 0 || n < m || from > n - m) return -1;
    const std::uint8_t first = needle[0];
    const std::uint8_t* p = hay + from;
    const std::uint8_t* last = hay + (n - m);  // last start that fits
    while (p <= last) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (!p) return -1;
        if (std::memcmp(p + 1, needle + 1, m - 1) == 0) return p - hay;
        ++p;
    }
    return -1;
}

inline std::ptrdiff_t find(const std::uint8_t* hay, std::size_t n, std::string_view needle, std::size_t from = 0) {
    return find(hay, n, reinterpret_cast<const std::uint8_t*>(needle.data()), needle.size(), from);
}

}  // namespace cvn::multipart
