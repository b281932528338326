// The registry store's file reader on arbitrary bytes: it must never crash,
// read out of bounds or hang, and whatever it accepts must come back
// unchanged through the writer (the store rewrites the file on every change).
#include "registry_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using cvn::platform::RegistryFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RegistryFile::Error error;
    auto tree = RegistryFile::parse(bytes, &error);
    if (!tree) {
        // A refusal always says where.
        if (error.line == 0 || error.what.empty()) std::abort();
        return 0;
    }
    const std::string text = RegistryFile::format(*tree);
    auto again = RegistryFile::parse(text);
    if (!again || !(*again == *tree)) std::abort();
    if (RegistryFile::format(*again) != text) std::abort();
    return 0;
}
