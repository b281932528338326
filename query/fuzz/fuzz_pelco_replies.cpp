#include "Pelco.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The HTTP API's replies and the command path's values: any bytes give
// either no values or numbers whose reply text fits its three lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int pan = 0, tilt = 0, mag = 0;
    const bool position = cvn::brisel::ParsePelcoPanTilt(text, pan, tilt);
    const bool lens = cvn::brisel::ParsePelcoMag(text, mag);
    if (!position && (pan != 0 || tilt != 0)) __builtin_trap();
    if (!lens && mag != 0) __builtin_trap();
    for (const char* key : {"x=", "y=", "z=", "p=", "t="}) {
        bool present = false;
        const int v = cvn::brisel::PelcoPathValue(text, key, &present);
        if (!present && v != 0) __builtin_trap();
    }
    const std::string reply = cvn::brisel::PelcoPanTiltZoom(pan, tilt, mag);
    if (reply.size() > 48 || reply.rfind("pan=", 0) != 0) __builtin_trap();
    return 0;
}
