// The relay streamer's multipart splitter: the first byte seeds the block
// sizes, then a Content-Type line (up to the first LF), then the body.
#include <cstdint>
#include <cstring>
#include <string>

#include "DispatcherStreamer.h"

using namespace cvn::tarnel;

namespace {
int sink(void*, void*, void* data, int n) {
    // Touch every byte: an overread shows under the address sanitizer.
    volatile std::uint8_t x = 0;
    for (int i = 0; i < n; ++i) x ^= static_cast<std::uint8_t*>(data)[i];
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t state = data[0];
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + 1, '\n', size - 1));
    std::string type(reinterpret_cast<const char*>(data + 1), end ? static_cast<std::size_t>(end - data - 1) : 0);
    std::size_t at = end ? static_cast<std::size_t>(end - data) + 1 : 1;
    DispatcherStreamer s;
    s.SetStreamControl(nullptr, nullptr);
    s.SetVideoRecivedCallback(&sink, nullptr);
    s.SetAudioRecivedCallback(&sink, nullptr);
    while (at < size) {
        std::size_t n = size - at;
        if (state) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            n = std::min<std::size_t>(n, 1 + state % 300);
        }
        std::string block(reinterpret_cast<const char*>(data + at), n);
        DispatcherStreamer::MultipartCallback(&s, type.data(), block.data(), static_cast<int>(n));
        at += n;
    }
    return 0;
}
