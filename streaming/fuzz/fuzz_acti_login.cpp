// The ACTi login exchange: the record built from any user name and password
// keeps both fields NUL-terminated, and any camera answer is judged without
// reading past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ACTI_TCP.h"

using cvn::tarnel::ACTI_TCP;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t userLen = std::min<std::size_t>(data[0], size - 1);
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view user = rest.substr(0, userLen);
    const std::string_view password = rest.substr(userLen);
    const auto r = ACTI_TCP::login_record(user, password, static_cast<std::int32_t>(size));
    if (std::memchr(r.data(), 0, ACTI_TCP::kUserField) == nullptr) std::abort();
    if (std::memchr(r.data() + ACTI_TCP::kUserField + 4, 0, ACTI_TCP::kPasswordField) == nullptr) std::abort();
    // The answer as the camera might send it: exactly its bytes, on the heap.
    std::vector<std::uint8_t> reply(data + 1, data + size);
    const bool ok = ACTI_TCP::login_accepted(reply.data(), static_cast<int>(reply.size()));
    if (ok != (reply.size() == 128 && reply[0] == 0)) std::abort();
    return 0;
}
