// The URL splitter and query reader of the streamer base on any text.
#include <cstdint>
#include <cstring>
#include <string>

#include <cvnkit/tarnel.h>
#include "text.h"

using namespace cvn::tarnel;

namespace {
// The using-declarations make these three helpers public, so the target can call them as static
// functions without building a streamer.
class Probe : public CVN_Tarnel {
public:
    using CVN_Tarnel::_get_int_uri_param;
    using CVN_Tarnel::_get_uri_param;
    using CVN_Tarnel::_geturl;
};

// Compares addresses, not text, so a part that was copied out of the URL fails; an empty part
// passes wherever it points.
bool inside(std::string_view whole, std::string_view part) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    UrlParts p = split_url(url);
    if (!inside(url, p.scheme) || !inside(url, p.host) || !inside(url, p.port) || !inside(url, p.path))
        __builtin_trap();
    std::string clean = url_without_credentials(url);
    if (clean.size() > url.size()) __builtin_trap();
    (void)is_absolute_url(url);

    // The readers below take C strings, so the text ends at the first NUL: "ab\0cd" becomes "ab".
    // Without a NUL, find gives npos and substr keeps everything.
    std::string text = url.substr(0, url.find('\0'));
    char out[64];
    for (int part = 0; part < 4; ++part) {
        Probe::_geturl(part, text.c_str(), out, sizeof out);
        if (!std::memchr(out, '\0', sizeof out)) __builtin_trap();
    }
    char value[16];
    Probe::_get_uri_param(text.c_str(), "res", value, sizeof value);
    int n = 0;
    Probe::_get_int_uri_param(text.c_str(), "fps", &n);
    return 0;
}
