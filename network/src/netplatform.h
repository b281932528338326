// Windows Sockets error codes and secure random bytes for the network
// library, until the platform library provides them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvn::net::detail {

inline constexpr int kWSAEINTR = 10004;
inline constexpr int kWSAEADDRINUSE = 10048;
inline constexpr int kWSAETIMEDOUT = 10060;
inline constexpr int kWSAHOST_NOT_FOUND = 11001;

// The Windows Sockets code of an errno value (never 0 for a non-zero errno).
std::uint32_t wsa_error(int err);
// Fills buf from the kernel's random source; false when it cannot.
bool secure_random(void* buf, std::size_t n);

}  // namespace cvn::net::detail
