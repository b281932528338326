#include "Bosch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// Every reader of a Bosch reply gets the input as a reply of exactly its
// size (a heap copy, so a read past the end is caught); the first byte picks
// the date field. Readers answer within their ranges or with nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b = cvn::brisel::bosch;
    std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(reply.get(), data, size);
    const std::uint8_t* p = size ? reply.get() : nullptr;

    if (auto name = b::ModelName(p, size); name && name->size() > 127) __builtin_trap();
    const int field = size ? data[0] % 6 : 0;
    if (auto v = b::DateField(field, p, size); v && (*v < 0 || *v > (field == 0 ? 0xFFFF : 0xFF))) __builtin_trap();
    if (const int f = b::PTZFormat(p, size); f < 0 || f > 0xFE) __builtin_trap();
    if (auto s = b::IDistanceSlot(p, size); s && (*s < 0 || *s > 0xFF)) __builtin_trap();
    if (auto m = b::DecoderMode(p, size); m && (*m < 0 || *m > 0xFF)) __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto d = b::ParseDate(text); d && b::DateText(*d).size() != 14) __builtin_trap();
    b::CodecWord(text);
    return 0;
}
