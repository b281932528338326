// The RCP+ frame reader fed a byte stream in random splits (a time-out now
// and then), each frame it returns checked against its bounds. Input: a
// split seed (0: all at once), then the stream bytes.
#include <cvnkit/ulmar.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Split {
    const std::uint8_t* d;
    std::size_t n, at = 0;
    std::uint32_t state;
    static int read(void* ctx, void* buffer, int size) {
        auto* s = static_cast<Split*>(ctx);
        if (size <= 0) std::abort();  // the reader never asks for nothing
        if (s->at >= s->n) return -102;
        std::size_t want = static_cast<std::size_t>(size);
        if (s->state) {
            s->state ^= s->state << 13;
            s->state ^= s->state >> 17;
            s->state ^= s->state << 5;
            if (s->state % 17 == 0) return -100;
            want = std::min<std::size_t>(want, 1 + s->state % 300);
        }
        const std::size_t k = std::min(want, s->n - s->at);
        std::memcpy(buffer, s->d + s->at, k);
        s->at += k;
        return static_cast<int>(k);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Split s{data + 1, size - 1, 0, data[0]};
    rcpplus::wire::FrameReader reader(&Split::read, &s);
    int frames = 0;
    while (reader.next() > 0 && ++frames < 100000) {
        const rcpplus::RCPPHEADER& h = reader.header();
        // Every payload byte handed on lies in the frame just read.
        volatile std::uint8_t sink = 0;
        for (int i = 0; i < h.payloadlength; ++i) sink = sink ^ reader.payload()[i];
        (void)sink;
    }
    return 0;
}
