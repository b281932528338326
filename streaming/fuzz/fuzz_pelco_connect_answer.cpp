// The Pelco HTTP API's connect answer: any body is read without running past
// it, and what it yields stays within its field widths and the interval range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PelcoREST.h"

using cvn::tarnel::PelcoREST;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the body's bytes, without a terminating NUL behind them.
    std::string body(reinterpret_cast<const char*>(data), size);
    PelcoREST::ConnectAnswer a;
    if (!PelcoREST::read_connect_answer(body, a)) return 0;
    if (a.host.size() > PelcoREST::kHostMax || a.session.size() > PelcoREST::kSessionMax) std::abort();
    if (a.refreshMs < PelcoREST::kMinRefreshMs) std::abort();
    return 0;
}
