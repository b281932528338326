// Millisecond tick counts from the monotonic clock (never steps with the
// wall clock). The 32-bit count wraps after 49.7 days, as on Win32: compare
// with unsigned differences.
#pragma once

#include <cstdint>

namespace cvn::platform {

std::uint32_t GetTickCount();
std::uint64_t GetTickCount64();

}  // namespace cvn::platform
