// Where a message head ends, for every reader of HTTP, RTSP and multipart
// part headers: at its first empty line. A line ends in CR LF (RFC 7230
// section 3.5, RFC 2326 section 4), and a recipient may take a bare LF as a
// line end, so CR LF CR LF, LF LF and LF CR LF all end a head.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace cvn {

// The length of the head in text, up to and including the LF that ends its
// empty line, searching from `from` on. npos while the bytes so far hold no
// end; *resume (when given) is then where a search over the same text grown
// longer may start again, the bytes before it decided.
inline std::size_t find_header_end(std::string_view text, std::size_t from = 0, std::size_t* resume = nullptr) {
    const std::size_t n = text.size();
    std::size_t i = from;
    while (i < n) {
        const void* lf = std::memchr(text.data() + i, '\n', n - i);
        if (!lf) {
            i = n;
            break;
        }
        const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
        // The bytes after this LF decide; wait for them.
        if (j + 1 >= n) {
            i = j;
            break;
        }
        if (text[j + 1] == '\n') return j + 2;
        if (text[j + 1] == '\r') {
            if (j + 2 >= n) {
                i = j;
                break;
            }
            if (text[j + 2] == '\n') return j + 3;
        }
        i = j + 1;
    }
    if (resume) *resume = i;
    return std::string_view::npos;
}

}  // namespace cvn
