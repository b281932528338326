// Secure random numbers from the kernel (getrandom), for ports, cookies and
// nonces that a peer must not guess.
#pragma once

#include <cstddef>

namespace cvn::platform {

// Fills buf with n random bytes; false only when the kernel gives none.
bool secure_random(void* buf, std::size_t n);
// As the C runtime's rand_s: 0 and a random value, or EINVAL (null out, or
// no randomness available; *out is then 0).
int rand_s(unsigned int* out);

}  // namespace cvn::platform
