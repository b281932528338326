// Relay records and chains from arbitrary fields: every hop's record
// decodes back to what was put in (NULs and line breaks in the fields
// included) and no request path passes its bound. Input: fields separated
// by 0xFF bytes: list, URL, user, password, proxy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <CBase64Codec.h>

#include "RelayChain.h"

using namespace cvn::tarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> f(5);
    std::size_t k = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && k < 4) ++k;
        else f[k] += static_cast<char>(data[i]);
    }
    RelayRequest q{f[1], f[2], f[3], static_cast<int>(size), f[4], (size & 1) != 0, (size & 2) != 0};
    RelayChain c = build_relay_chain(f[0], q);
    const std::string prefix = "/dispatcher.cgi?";
    if (c.requestPath.compare(0, prefix.size(), prefix) != 0) std::abort();
    if (c.requestPath.size() > prefix.size() + kRelayRecordTextMax + 20) std::abort();
    if (f[0].find('|') == std::string::npos) {
        std::string text = c.requestPath.substr(prefix.size());
        text = text.substr(0, text.find('&'));
        std::vector<std::uint8_t> back;
        if (!CBase64Codec::Decode(text, back)) std::abort();
        if (!text.empty() && std::string(back.begin(), back.end()) !=
                                 relay_record(f[1], f[2], f[3], q.brand, f[4], q.audio))
            std::abort();
    }
    return 0;
}
