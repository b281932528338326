// The Sony UDP readers: a received datagram taken apart into RTP header and
// payload (on the heap, exactly its bytes, so an overread shows), the
// inquiry answer's settings, and the video request built from a path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "SonyUDPstreamer.h"

using cvn::tarnel::SonyUDPstreamer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> datagram(data, data + size);
    SonyUDPstreamer::Datagram g;
    if (SonyUDPstreamer::read_datagram(datagram.data(), static_cast<int>(datagram.size()), g)) {
        if (g.header < 12 || g.payload < 0 || static_cast<std::size_t>(g.header) + g.payload > size) std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SonyUDPstreamer::Settings s = SonyUDPstreamer::parse_settings(text);
    if (s.McAddress.size() > SonyUDPstreamer::kAddressMax) std::abort();
    SonyUDPstreamer::multicast_video_port(text, s);
    const auto v = SonyUDPstreamer::video_request(text, size % 2 == 0, s.UcVideoPort);
    if (v.uri.size() > SonyUDPstreamer::kVideoPathMax + 20) std::abort();
    return 0;
}
