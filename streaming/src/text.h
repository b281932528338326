// Bounded text helpers for everything a peer or a caller hands the
// streamers: no fixed buffer is ever written past its end, no number is read
// past its digits, and URLs written to logs never carry credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cvnkit/byteio.h>
#include <urltext.h>

namespace cvn::tarnel {

// ASCII case folding of protocol keywords: the library-wide helpers.
using cvn::iequals;
using cvn::ifind;
using cvn::istarts_with;

// Field widths of the stream protocol texts (each excludes the NUL).
inline constexpr std::size_t kUrlPartMax = 1023;
inline constexpr std::size_t kSessionIdMax = 63;
inline constexpr std::size_t kTransportValueMax = 127;
inline constexpr std::size_t kParamValueMax = 255;

std::string_view trim(std::string_view s);
// At most max characters of s.
inline std::string cut(std::string_view s, std::size_t max) {
    return std::string(s.substr(0, max));
}
// Copies at most size - 1 characters and a NUL; nothing when size <= 0.
void copy_bounded(std::string_view s, char* out, int size);

// Optional sign, then decimal digits (at least one) from the start of s,
// after leading blanks. Values beyond int range fail. Sets *used to the
// characters consumed.
bool parse_int(std::string_view s, int* out, std::size_t* used = nullptr);

// The parts of scheme://[user[:password]@]host[:port][/path]. A text without
// "://" after a non-empty scheme is all host. User information is never part
// of host or path; an IP literal keeps its brackets ("[::1]"), as a URL
// rebuilt from the parts needs them.
struct UrlParts {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;  // digits only, empty when absent
    std::string_view path;  // from the first '/' after the authority to the end
    bool has_scheme = false;
};
UrlParts split_url(std::string_view url);
// "scheme://" followed by an authority, before any '/': an absolute URL as a
// proxy is asked for, not a path that merely mentions one in its query.
bool is_absolute_url(std::string_view s);
// The URL without the "user:password@" of its authority (which ends at the
// first '/'), the rest as written: the absolute URL a request line to a
// proxy names. Log lines show a URL as cvn::shown_url (urltext.h) does.
std::string url_without_credentials(std::string_view url);

// application/x-www-form-urlencoded (HTML 4.01 section 17.13.4): letters,
// digits and "-_.*" stay, a blank becomes '+', every other byte %XX. Safe
// for a value inside a query: no '&', '#', '=', blank or CR/LF is left.
std::string form_encode(std::string_view s);

}  // namespace cvn::tarnel
