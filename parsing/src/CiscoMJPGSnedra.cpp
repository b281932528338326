/*
 * Cuts 48-byte "MJPG" blocks out of a JPEG frame inside the frame's own buffer, then hands the
 * shortened picture to the user.
 */
#include "CiscoMJPGSnedra.h"

#include <cstring>

#include <multipart.h>

namespace cvn::snedra {

int CiscoMJPGSnedra::remove_blocks(std::uint8_t* data, int length) {
    std::size_t n = static_cast<std::size_t>(length);
    std::size_t from = 0;
    while (true) {
        std::ptrdiff_t at = cvn::multipart::find(data, n, "MJPG", from);
        // A tag with fewer than 48 bytes left ends the loop and stays. With 200 bytes and a block
        // at 100, the last 52 move down and 152 remain.
        if (at < 0 || static_cast<std::size_t>(at) + kBlockBytes > n) break;
        std::memmove(data + at, data + at + kBlockBytes, n - static_cast<std::size_t>(at) - kBlockBytes);
        n -= kBlockBytes;
        // Bytes before the block were searched already.
        from = static_cast<std::size_t>(at);
    }
    return static_cast<int>(n);
}

void CiscoMJPGSnedra::_filter(std::uint8_t* data, int length, int timestamp) {
    _touser(data, remove_blocks(data, length), timestamp);
}

}  // namespace cvn::snedra
