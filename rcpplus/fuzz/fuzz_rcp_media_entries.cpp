// The connect-primitive reply reader. Input: the requested coder, then the
// reply payload.
#include <cvnkit/ulmar.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto g = rcpplus::wire::read_media_entries(data + 1, static_cast<int>(size - 1), data[0]);
    if (g.videoAddress.size() > 15 || g.audioAddress.size() > 15) std::abort();
    if (g.videoPort < 0 || g.videoPort > 65535 || g.resolution < 0 || g.resolution > 255) std::abort();
    return 0;
}
