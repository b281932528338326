// HTTP multipart/x-mixed-replace helpers shared by the multipart streamers
// and the cutters: the boundary of a Content-Type and a byte search that
// works on pictures (which hold NULs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <byteio.h>

namespace cvn::multipart {

inline constexpr std::size_t kBoundaryMax = 255;

// The boundary of a "multipart/x-mixed-replace" Content-Type: the text after
// the first '=' up to a blank or ';', without surrounding double quotes,
// with "--" in front unless it already holds "--" (RFC 2046 5.1.1 delimiters
// are "--" + boundary; some cameras put the hyphens in the parameter).
// Empty when the type is not multipart or names no boundary.
inline std::string boundary(std::string_view contentType) {
    if (!cvn::istarts_with(contentType, "multipart/x-mixed-replace")) return {};
    std::size_t eq = contentType.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view v = contentType.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        v = v.substr(0, v.find('"'));
    } else {
        std::size_t end = v.find_first_of(" \t\r\n;");
        v = v.substr(0, end);
    }
    if (v.empty()) return {};
    std::string b;
    if (v.find("--") == std::string_view::npos) b = "--";
    b.append(v.substr(0, kBoundaryMax - b.size()));
    return b;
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
