/*
 * Fills buffers from the kernel's getrandom, asking again until the full count has arrived, and
 * gives out single numbers from that source through rand_s.
 */
#include <cvnkit/platform/random.h>
#include <cvnkit/platform/trace.h>

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace cvn::platform {

bool secure_random(void* buf, std::size_t n) {
    if (!buf && n) return false;
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // Requests above 256 bytes may return short; EINTR before any byte.
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            trace("secure_random: getrandom failed: %s", std::strerror(errno));
            return false;
        }
        // Step past what arrived: with 300 bytes wanted and 256 got, the next pass asks for 44.
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

int rand_s(unsigned int* out) {
    if (!out) return EINVAL;
    if (!secure_random(out, sizeof *out)) {
        *out = 0;
        return EINVAL;
    }
    return 0;
}

}  // namespace cvn::platform
