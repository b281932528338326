/*
 * Counts whole milliseconds on the monotonic clock, which wall-clock changes do not set back; the
 * 32-bit count wraps after about 49.7 days.
 */
#include <cvnkit/platform/tick.h>

#include <ctime>

namespace cvn::platform {

std::uint64_t GetTickCount64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(GetTickCount64()); }

}  // namespace cvn::platform
