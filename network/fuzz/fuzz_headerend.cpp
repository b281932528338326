// The header-end scan meets every head a camera sends. Checks it against a
// plain search for the first empty line, and that a scan resumed over the
// same bytes arriving in pieces (the first byte seeds the cuts) finds the
// same end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <headerend.h>

namespace {

std::size_t plain_end(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') continue;
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    unsigned seed = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t whole = cvn::find_header_end(text);
    if (whole != plain_end(text)) std::abort();
    if (whole != std::string_view::npos && (whole < 2 || text[whole - 1] != '\n')) std::abort();

    std::size_t have = 0, resume = 0, found = std::string_view::npos;
    while (have < text.size()) {
        seed = seed * 1103515245u + 12345u;
        have = std::min(text.size(), have + 1 + (seed >> 16) % 31);
        std::size_t next = 0;
        found = cvn::find_header_end(text.substr(0, have), resume, &next);
        if (found != std::string_view::npos) break;
        if (next < resume || next > have) std::abort();
        resume = next;
    }
    if (found != whole) std::abort();
    return 0;
}
