// Received datagrams are any local program's bytes: the reader must take
// every length, and what it reads must make the same datagram again.
#include "../BroadcastDatagram.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::pavesk;
    const auto m = read_broadcast_datagram(std::span<const BYTE>(data, size));
    if (size < kTypeBytes) {
        if (m) std::abort();
        return 0;
    }
    if (!m || m->payload.size() > kMaxPayload) std::abort();
    const BroadcastDatagram again = BroadcastDatagram::make(m->type, m->payload);
    const std::size_t kept = size < kMaxDatagram ? size : kMaxDatagram;
    if (again.size != kept || std::memcmp(again.bytes.data(), data, kept) != 0) std::abort();
    return 0;
}
