#include "Canon.h"
#include "ZTE.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Tokens read from login replies never hold bytes that could leave their
// URL parameter or header line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    for (const std::string& token : {cvn::brisel::CanonConnectionId(reply), cvn::brisel::ZTESessionId(reply)}) {
        if (token.size() > 15) __builtin_trap();
        for (char ch : token)
            if (ch == '\r' || ch == '\n' || ch == '&' || ch == ' ' || ch == '#' || ch == '%') __builtin_trap();
    }
    return 0;
}
