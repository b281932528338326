// ASCII text helpers shared by the request writer, the response reader, the
// Digest reader and the SDP reader. Protocol keywords are ASCII: no locale.
#pragma once

#include <string_view>

namespace cvn::net::detail {

inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// s begins with prefix, any case.
inline bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace cvn::net::detail
