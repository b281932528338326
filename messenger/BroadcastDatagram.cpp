#include "BroadcastDatagram.h"

#include <algorithm>
#include <cstring>

namespace cvn::pavesk {

BroadcastDatagram BroadcastDatagram::make(std::int32_t type, std::span<const BYTE> payload) {
    BroadcastDatagram d;
    const auto t = static_cast<std::uint32_t>(type);
    for (std::size_t i = 0; i < kTypeBytes; ++i) d.bytes[i] = static_cast<BYTE>(t >> (8 * i));
    const std::size_t n = std::min(payload.size(), kMaxPayload);
    if (n) std::memcpy(d.bytes.data() + kTypeBytes, payload.data(), n);
    d.size = kTypeBytes + n;
    return d;
}

std::optional<BroadcastMessage> read_broadcast_datagram(std::span<const BYTE> datagram) {
    if (datagram.size() < kTypeBytes) return std::nullopt;
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < kTypeBytes; ++i) t |= static_cast<std::uint32_t>(datagram[i]) << (8 * i);
    BroadcastMessage m;
    m.type = static_cast<std::int32_t>(t);
    m.payload = datagram.subspan(kTypeBytes, std::min(datagram.size() - kTypeBytes, kMaxPayload));
    return m;
}

}  // namespace cvn::pavesk
