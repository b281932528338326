/*
 * Feeds arbitrary bytes to the URL splitter, with and without ICU_ESCAPE, and traps when it
 * reports success yet leaves the host empty.
 */
#include "Camera.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    cvn::brisel::UrlComponents c;
    for (int flags : {0, cvn::brisel::ICU_ESCAPE})
        if (cvn::brisel::CrackURL(url.c_str(), static_cast<int>(url.size()), flags, c) && c.host.empty()) __builtin_trap();
    (void)cvn::brisel::GetQueryParam(url.c_str(), "pan");
    return 0;
}
