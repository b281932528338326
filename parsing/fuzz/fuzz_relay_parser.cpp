// The relay parser fed whole parts: the first byte picks the codec of the
// relay stream, then parts follow as uint16 little-endian length + bytes.
#include "rtp_feed.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::tarnel;
    if (size < 1) return 0;
    static constexpr int kCodecs[] = {TC_JPEG, TC_H264, TC_H265, TC_MPEG4, TC_MPEG2, TC_H263};
    cvn::parsertest::FakeStreamer streamer(TSK_BITSTREAM, kCodecs[data[0] % 6], 0, 1000);
    streamer.props().dispatcher = 1;
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    std::size_t at = 1;
    while (at + 2 <= size) {
        std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        std::string part(reinterpret_cast<const char*>(data + at + 2), n);
        streamer.raw(nullptr, part.data(), static_cast<int>(n));
        at += 2 + n;
    }
    parser->Stop();
    streamer.SetVideoRecivedCallback(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    return 0;
}
