// The depacketisers' trace lines after a sequence gap: each format writes
// its own text, on the gap, on the packet the gap refuses and on the ones
// refused while it waits for a key unit.
#include "rtp_feed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace cvn::parsertest {
namespace {

using namespace cvn::tarnel;

// The trace goes to a file of this run, switched on before the first line
// is written (the sink reads its settings once).
const std::string kTraceFile = [] {
    std::string path = std::string(::testing::TempDir()) + "snedra_trace_" + std::to_string(::getpid()) + ".trace";
    ::setenv("CVN_TRACE", "1", 1);
    ::setenv("CVN_TRACE_FILE", path.c_str(), 1);
    return path;
}();

std::string trace_text() {
    std::ifstream in(kTraceFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes rtp(int pt, std::uint16_t seq, std::uint32_t ts, bool marker, const Bytes& payload) {
    Bytes p(12, '\0');
    p[0] = char(0x80);
    p[1] = char((marker ? 0x80 : 0) | pt);
    set_rtp_seq(p, seq);
    set_rtp_ts(p, ts);
    return p + payload;
}

Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int c : v) out.push_back(char(c));
    return out;
}

struct Row {
    const char* name;
    int codec;
    int payloadType;
    Bytes key;    // a packet that starts decoding
    Bytes other;  // one that does not
    std::vector<const char*> lines;  // in this order after the gap
};

TEST(Traces, EachFormatNamesItsSequenceErrorsInItsOwnWords) {
    const Bytes jpeg = b({0, 0, 0, 0, 1, 50, 2, 2}) + Bytes(20, char(0x55));
    const Bytes jpegLater = b({0, 0, 0, 20, 1, 50, 2, 2}) + Bytes(20, char(0x55));
    const Row rows[] = {
        {"H.264", TC_H264, 96, b({0x65, 0x88, 0x84, 0x21}), b({0x41, 0x9A, 0x02, 0x04}),
         {"Seq Error. Discard buff\n", "Discard on Seq Error\n", "Discard\n"}},
        // RFC 2250 header: B and P = 1 (an I picture's first slice), or a
        // later slice of a P picture.
        {"MPEG-2", TC_MPEG2, 32, b({0, 0, 0x11, 0, 0, 0, 1, 1, 0x11}), b({0, 0, 0x02, 0, 0x22, 0x33}),
         {"Seq Error. Discard buff\n", "Discard on Seq Error\n", "Discard\n"}},
        {"JPEG", TC_JPEG, 26, jpeg, jpegLater, {"RTP Sequence Number mismatch. Discarding packets\n"}},
        {"MPEG-4", TC_MPEG4, 96, b({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}), b({0, 0, 1, 0xB6, 0x50, 0x11}),
         {"RTP Sequence Number mismatch. Discarding packets\n"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeStreamer streamer(TSK_RTP, r.codec, r.payloadType, 90000);
        auto* parser = cvn::snedra::CreateSnedra(&streamer, 0);
        ASSERT_NE(parser, nullptr);
        parser->Initialize();
        streamer.feed(Form::kRtsp, rtp(r.payloadType, 1, 0, true, r.key));
        streamer.feed(Form::kRtsp, rtp(r.payloadType, 2, 3000, true, r.other));
        const std::size_t before = trace_text().size();
        streamer.feed(Form::kRtsp, rtp(r.payloadType, 5, 6000, false, r.other));  // 3 and 4 lost
        streamer.feed(Form::kRtsp, rtp(r.payloadType, 6, 6000, true, r.other));
        parser->Stop();
        cvn::snedra::DeleteSnedra(parser);
        const std::string after = trace_text().substr(before);
        std::size_t at = 0;
        for (const char* line : r.lines) {
            const std::size_t found = after.find(line, at);
            ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" in:\n" << after;
            at = found + std::strlen(line);
        }
    }
}

}  // namespace
}  // namespace cvn::parsertest
