// What the test build of the control lets its tests change, reached with
// dlsym on the loaded component (never a setting a host or user sees):
//
//   void SorbinTestSetReconnectDivisor(int divisor)
//       arms the reconnect timer with delay / divisor, so a test sees the
//       5, 10, 20 ... s back-off in milliseconds; the delays the control
//       counts stay the same.
#pragma once

inline constexpr const char* kSorbinReconnectDivisorSeam = "SorbinTestSetReconnectDivisor";
using SorbinSetReconnectDivisorFn = void (*)(int divisor);
