// The Panasonic packet readers: the RTP over UDP datagram (its header
// length, from the CSRC count and the extension), the same packets framed
// in an HTTP response ('$', channel, 16-bit length) read from a connection
// that returns the input in pieces, and the UID of a getuid page.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "PanasonicRUDP.h"
#include "panasonic.h"
#include "panasonichttpstreamer.h"
#include "piecesclient.h"

using cvn::tarnel::PanasonicRUDP;
using cvn::tarnel::panasonichttpstreamer;
using cvn::fuzz::Pieces;

namespace {
void check_packet(const std::uint8_t* p, int n) {
    const std::uint8_t* payload = nullptr;
    int length = -1;
    if (!PanasonicRUDP::read_packet(p, n, &payload, &length)) return;
    if (length < 0 || payload < p || payload + length != p + n) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input as one datagram, on the heap with exactly its bytes.
    std::vector<std::uint8_t> datagram(data, data + size);
    check_packet(datagram.data(), static_cast<int>(datagram.size()));

    Pieces client(data, size);
    std::vector<std::uint8_t> packet;
    int last = 0;
    for (int frames = 0; frames < 1000; ++frames) {
        const int r = panasonichttpstreamer::read_frame(client, packet, &last);
        if (r != panasonichttpstreamer::kFrame) break;
        if (packet.empty() || packet.size() > 65535) std::abort();
        check_packet(packet.data(), static_cast<int>(packet.size()));
    }

    const std::string_view body(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 1023));
    for (bool afterEquals : {false, true}) {
        const auto uid = cvn::tarnel::panasonic::parse_uid(body, afterEquals);
        if (uid && (uid->empty() || uid->size() > 10 || uid->find_first_not_of("0123456789") != std::string::npos))
            std::abort();
    }
    return 0;
}
