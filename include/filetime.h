// Time as the recordings, the player and the filters count it: the 100-ns
// ticks since 1601-01-01 of a Windows FILETIME, UTC unless a value says it
// is local time.
#pragma once

#include <chrono>
#include <cstdint>

namespace cvn {

using FileTime = std::int64_t;

inline constexpr FileTime kTicksPerMillisecond = 10'000;
inline constexpr FileTime kTicksPerSecond = 10'000'000;
// 1970-01-01 00:00 UTC, the Unix epoch.
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000LL;
// A clock's reading in ticks: duration_cast<FileTimeDuration>(...).count().
using FileTimeDuration = std::chrono::duration<FileTime, std::ratio<1, kTicksPerSecond>>;

}  // namespace cvn
