// The Vivotek VCM readers: camera messages (16-bit length, text ending CR
// LF) read from a connection that returns the input in pieces, their status
// and session, and media packets' payloads with or without a media header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CVN_VIVOTEK.h"
#include "piecesclient.h"

using cvn::tarnel::CVN_VIVOTEK;
using cvn::fuzz::Pieces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Media packet payload on the heap, exactly its bytes.
    std::vector<std::uint8_t> payload(data + 1, data + size);
    const std::uint8_t* media = nullptr;
    int n = 0;
    if (CVN_VIVOTEK::media_data(data[0], payload.data(), static_cast<int>(payload.size()), &media, &n)) {
        if (n < 0 || media < payload.data() || media + n > payload.data() + payload.size()) std::abort();
    }
    Pieces client(data, size);
    std::string text;
    while (CVN_VIVOTEK::read_message(client, CVN_VIVOTEK::kReplyMax, text)) {
        if (text.size() > CVN_VIVOTEK::kReplyMax) std::abort();
        CVN_VIVOTEK::message_status(text);
        CVN_VIVOTEK::message_session(text);
    }
    return 0;
}
