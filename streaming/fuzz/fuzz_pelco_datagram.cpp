// The Pelco RTP datagram reader: the input is a run of datagrams, each
// behind a 16-bit big-endian length, every one copied to a buffer of exactly
// its size. What is handed on must lie inside the datagram (the callback
// reads every byte of it), and nothing shorter than the fixed header is.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <cvnkit/byteio.h>

#include "PelcoRtp.h"

using namespace cvn::tarnel::pelco;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    volatile std::uint8_t sink = 0;
    while (at + 2 <= size) {
        const std::size_t n = std::min<std::size_t>(cvn::be16(data + at), size - at - 2);
        at += 2;
        std::vector<std::uint8_t> datagram(data + at, data + at + n);
        at += n;
        RtpDelivery d;
        const bool ok = read_datagram(datagram.data(), static_cast<int>(n), d);
        if (ok != (n >= static_cast<std::size_t>(kRtpHeader) && n <= static_cast<std::size_t>(kMaxDatagram)))
            std::abort();
        if (!ok) continue;
        const auto* whole = static_cast<const std::uint8_t*>(d.data);
        const auto* payload = static_cast<const std::uint8_t*>(d.aux);
        if (whole != datagram.data() || payload != whole + kRtpHeader || d.length != static_cast<int>(n) - kRtpHeader)
            std::abort();
        for (int i = 0; i < d.length; ++i) sink = sink ^ payload[i];
    }
    return 0;
}
