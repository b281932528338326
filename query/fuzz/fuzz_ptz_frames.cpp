#include "PTZFrames.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Any command path becomes at most one frame of its format's size, or the
// raw bytes of at most 15 hex pairs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const cvn::brisel::PTZCommand c = cvn::brisel::ParsePTZCommand(path);
    if (c.raw.size() > 15) __builtin_trap();
    for (int format : {3, 4, 19, 7}) {
        const auto frame = cvn::brisel::BuildFrame(format, c);
        if (frame.size() > 8) __builtin_trap();
    }
    return 0;
}
