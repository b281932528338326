#include "Pelco.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Device answers as the SOAP forms read them: the first byte picks the
// operation, the rest is the HTTP response. Whatever arrives, a failed read
// gives no text and the text of a read stays within the answer's size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kOps[] = {"GetPosition", "GetMag", "GetModelName", "GetAlarmStates"};
    const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string text;
    const int rc = cvn::brisel::PelcoReadAnswer(answer, kOps[data[0] % 4], text);
    if (rc != 0 && !text.empty()) __builtin_trap();
    if (text.size() > answer.size() + 24) __builtin_trap();
    return 0;
}
