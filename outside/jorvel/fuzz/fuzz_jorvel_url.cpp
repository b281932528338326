// Talk-back URLs come from the host's property: the parser meets any text.
#include "../src/TransmitUrl.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = cvn::jorvel::ParseTransmitUrl(text)) {
        if (url->host.empty() || url->port < 1 || url->port > 65535 || url->path.empty()) __builtin_trap();
        // Credentials encoded and parsed again come back unchanged.
        const std::string again = "http://" + cvn::jorvel::PercentEncode(url->user) + ":" +
                                  cvn::jorvel::PercentEncode(url->password) + "@h/";
        auto back = cvn::jorvel::ParseTransmitUrl(again);
        if (!back || back->user != url->user || back->password != url->password) __builtin_trap();
    }
    return 0;
}
