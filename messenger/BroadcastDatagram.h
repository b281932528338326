// One messenger datagram: a signed 32-bit message type in little-endian
// order, then 0 to 1024 payload bytes. Nothing else travels: no length, no
// sender, no check sum.
#pragma once

#include <cvnkit/platform/wintypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvn::pavesk {

inline constexpr std::size_t kTypeBytes = 4;
inline constexpr std::size_t kMaxPayload = 1024;
inline constexpr std::size_t kMaxDatagram = kTypeBytes + kMaxPayload;

struct BroadcastMessage {
    std::int32_t type = 0;
    std::span<const BYTE> payload;  // inside the datagram it was read from
};

// The datagram for a message; a payload over kMaxPayload is cut to its
// first kMaxPayload bytes (as the senders of this protocol always did).
struct BroadcastDatagram {
    std::array<BYTE, kMaxDatagram> bytes{};
    std::size_t size = 0;

    static BroadcastDatagram make(std::int32_t type, std::span<const BYTE> payload);
    std::span<const BYTE> view() const { return {bytes.data(), size}; }
};

// Reads a received datagram: nullopt when it is shorter than the type. A
// datagram longer than kMaxDatagram (from a program that does not keep to
// the limit) gives its first kMaxPayload payload bytes.
std::optional<BroadcastMessage> read_broadcast_datagram(std::span<const BYTE> datagram);

}  // namespace cvn::pavesk
