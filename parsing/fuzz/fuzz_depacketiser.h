// Shared body of the depacketiser fuzz targets. The input is a packet file
// (uint32 little-endian length + datagram, as the captures that seed the
// corpora); its size chooses how the streamer hands the packets over:
//   0  RTSP family, aux = the payload pointer
//   1  RTSP family, the first record as a well-formed parameter-set block
//   2  the Bosch forms (H.263: RFC 2190 header stripped; others: aux null)
//   3  RTSP family, the first record as the raw block bytes (any length word)
// The parser delivers on the fuzzing thread (no delivery thread is started
// per input), and what it delivers is checked: every frame lies within its
// length, and without a block from outside the first frame can start
// decoding.
#pragma once

#include "ParserTable.h"
#include "RtpSnedra.h"
#include "rtp_feed.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace cvn::parsertest {

struct FuzzDelivery {
    cvn::snedra::CVN_Snedra* parser = nullptr;
    bool checkKey = false;
    int frames = 0;
    unsigned sum = 0;

    static void callback(void* user, void* data, int length, int) {
        auto* self = static_cast<FuzzDelivery*>(user);
        if (!data || length <= 0 || static_cast<std::size_t>(length) > cvn::snedra::kMaxFrameBytes) std::abort();
        // Read every byte: an overread shows under the sanitizers.
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (int i = 0; i < length; ++i) self->sum += p[i];
        int type = -1;
        void* info = nullptr;
        self->parser->GetCurrentSampleInfo(&type, &info);
        if (self->frames++ == 0 && self->checkKey && type > 1) std::abort();
    }
};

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
    // A bare parser from the factory's table: it takes the payload type of
    // the first packet and delivers on this thread.
    const cvn::snedra::ParserRow* row = cvn::snedra::find_parser_row(cvn::tarnel::TSK_RTP, codec);
    if (!row || !row->make) return 0;
    cvn::snedra::CVN_Snedra* made = row->make();
    auto* parser = dynamic_cast<cvn::snedra::RtpSnedra*>(made);
    if (!parser) {
        cvn::snedra::DeleteSnedra(made);
        return 0;
    }
    FuzzDelivery delivery;
    delivery.parser = parser;
    delivery.checkKey = block.empty();
    parser->SetOnNewSampleCallBack(&FuzzDelivery::callback, &delivery);
    parser->InitializeSynchronous();
    Form form = Form::kRtsp;
    if (mode == 2) form = codec == cvn::tarnel::TC_H263 ? Form::kBoschH263 : Form::kBoschH264;
    for (const auto& p : packets)
        deliver(&cvn::snedra::CVN_Snedra::_videocallback, parser, form, p, block.empty() ? nullptr : &block);
    cvn::snedra::DeleteSnedra(parser);
    return 0;
}

}  // namespace cvn::parsertest

#define CVN_DEPACKETISER_FUZZ_TARGET(codec)                                              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return cvn::parsertest::fuzz_depacketiser(codec, data, size);                    \
    }
