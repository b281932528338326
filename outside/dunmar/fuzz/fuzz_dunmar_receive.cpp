// The audio parser's entry on arbitrary packets: the first byte says where
// the payload starts (as an RTP streamer passes packet and payload), the
// rest is the packet. Every sample delivered lies inside the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "AudioParser.h"

namespace {
struct Bounds {
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

void check(void* user, void* data, int size, int) {
    // The parser delivers a copy, so only the size can be checked here.
    auto* b = static_cast<Bounds*>(user);
    if (size <= 0 || size > b->end - b->begin) std::abort();
    (void)data;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<std::uint8_t> packet(data + 1, data + size);
    Bounds b{packet.data(), packet.data() + packet.size()};
    cvn::dunmar::SourceFacts facts;
    facts.payloadtype = (data[0] & 0x80) ? 0 : -1;
    cvn::dunmar::AudioParser parser(facts, false);
    parser.SetOnNewSampleCallBack(&check, &b);
    if (!parser.Start()) return 0;
    const int offset = data[0] & 0x7F;
    if (static_cast<std::size_t>(offset) <= packet.size())
        parser.ReceiveSample(offset ? packet.data() : nullptr, packet.data() + offset,
                             static_cast<int>(packet.size()) - offset);
    parser.Stop();
    return 0;
}
