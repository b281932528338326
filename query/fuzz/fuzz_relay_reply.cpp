/*
 * Feeds arbitrary bytes to the relay's error parser and ignores its results, so only crashes
 * count.
 */
#include "Dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int result = 0, status = 0;
    (void)cvn::brisel::ParseRelayError(std::string_view(reinterpret_cast<const char*>(data), size), result, status);
    return 0;
}
