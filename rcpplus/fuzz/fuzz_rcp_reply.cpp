// Reply reassembly fed a sequence of fragments: each a 16-byte header (its
// payload length read from it, cut to what is left) and its payload. The
// reassembled payload never exceeds the cap.
#include <cvnkit/ulmar.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rcpplus::wire::ReplyAssembler reply;
    std::size_t at = 0;
    while (at + 16 <= size) {
        rcpplus::RCPPHEADER h = rcpplus::wire::read_header(data + at);
        at += 16;
        const std::size_t left = size - at;
        if (h.payloadlength > left) h.payloadlength = static_cast<std::uint16_t>(left);
        // Small inputs reach the cap by repeating one fragment.
        const int repeat = (h.reserved & 0x0F) ? 1 : 1 + (h.datatype % 40);
        for (int r = 0; r < repeat; ++r) {
            const auto result = reply.add(h, data + at);
            if (reply.payload().size() > static_cast<std::size_t>(rcpplus::kMaxReply)) std::abort();
            if (result == rcpplus::wire::ReplyAssembler::kComplete) {
                if (reply.header().payloadlength != (reply.payload().size() & 0xFFFF)) std::abort();
                reply.reset();
            }
            if (result == rcpplus::wire::ReplyAssembler::kOverflow && !reply.payload().empty()) std::abort();
        }
        at += h.payloadlength;
    }
    return 0;
}
