// Shared body of the depacketiser fuzz targets. The input is a packet file
// (uint32 little-endian length + datagram, as the captures that seed the
// corpora); its size chooses how the streamer hands the packets over:
//   0  RTSP family, aux = the payload pointer
//   1  RTSP family, the first record as a well-formed parameter-set block
//   2  the Bosch forms (H.263: RFC 2190 header stripped; others: aux null)
//   3  RTSP family, the first record as the raw block bytes (any length word)
#pragma once

#include "rtp_feed.h"

#include <algorithm>
#include <cstdint>

namespace cvn::parsertest {

inline int fuzz_depacketiser(int codec, const std::uint8_t* data, std::size_t size) {
    auto packets = split_packets(data, size);
    if (packets.empty()) return 0;
    const int mode = static_cast<int>(size % 4);
    Bytes block;
    if (mode == 1 || mode == 3) {
        Bytes first = packets.front().substr(0, cvn::tarnel::kParameterSetBlockMax - 4);
        packets.erase(packets.begin());
        if (mode == 1) {
            const bool mpeg4 = codec == cvn::tarnel::TC_MPEG4;
            block = with_length_word(first, static_cast<std::uint32_t>(first.size() + (mpeg4 ? 0 : 4)));
        } else {
            // The streamer's block storage: 512 bytes whatever its word says.
            block = first;
            block.resize(cvn::tarnel::kParameterSetBlockMax, '\0');
        }
    }
    const int pt = packets.empty() || packets.front().size() < 2 ? 96 : std::uint8_t(packets.front()[1]) & 0x7F;
    FakeStreamer streamer(cvn::tarnel::TSK_RTP, codec, pt, 90000);
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    if (!parser) return 0;
    Form form = Form::kRtsp;
    if (mode == 2) form = codec == cvn::tarnel::TC_H263 ? Form::kBoschH263 : Form::kBoschH264;
    for (const auto& p : packets) streamer.feed(form, p, block.empty() ? nullptr : &block);
    parser->Stop();
    streamer.SetVideoRecivedCallback(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    return 0;
}

}  // namespace cvn::parsertest

#define CVN_DEPACKETISER_FUZZ_TARGET(codec)                                              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return cvn::parsertest::fuzz_depacketiser(codec, data, size);                    \
    }
