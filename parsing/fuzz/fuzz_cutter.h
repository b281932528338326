// Shared body of the stream cutter fuzz targets: the first byte seeds the
// block sizes (0: all at once), the rest is the stream, handed over with the
// Content-Type the target names (null: none).
#pragma once

#include "rtp_feed.h"

#include <cstdint>
#include <string>

namespace cvn::parsertest {

inline int fuzz_cutter(int kind, int codec, const char* contentType, const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint32_t state = data[0];
    FakeStreamer streamer(kind, codec, 0, 0);
    streamer.props().framerate = data[0] & 3;
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    if (!parser) return 0;
    std::size_t at = 1;
    while (at < size) {
        std::size_t n = size - at;
        if (state) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            n = std::min<std::size_t>(n, 1 + state % 300);
        }
        // A copy per block: the cutter must not keep pointers into it.
        std::string block(reinterpret_cast<const char*>(data + at), n);
        streamer.raw(const_cast<char*>(contentType), block.data(), static_cast<int>(n));
        at += n;
    }
    parser->Stop();
    streamer.SetVideoRecivedCallback(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    return 0;
}

}  // namespace cvn::parsertest

#define CVN_CUTTER_FUZZ_TARGET(kind, codec, contentType)                                   \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
        return cvn::parsertest::fuzz_cutter(kind, codec, contentType, data, size);         \
    }
