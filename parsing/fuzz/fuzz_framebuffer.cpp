// The paced buffer's push path on an injected clock: a configuration from
// the first bytes, then operations of four bytes each (push with a stamp
// step and a type, pull what is due, move the clock, reconfigure).
#include <cvnkit/snedra.h>

#include <cstdint>
#include <cstdlib>

namespace {
std::uint64_t g_now = 0;

cvn::snedra::CFrameBufferConfig config_from(const std::uint8_t* p) {
    static constexpr std::uint32_t kClocks[8] = {0, 1, 8, 500, 1000, 8000, 90000, 0xFFFFFFFFu};
    return {static_cast<std::int32_t>(p[0]) * 40 - 200, static_cast<std::int32_t>(p[1] % 9) - 1, kClocks[p[2] & 7]};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    cvn::snedra::CSyncFrameBuffer buffer;
    g_now = 1000;
    buffer.SetClock([] { return g_now; });
    buffer.Configure(config_from(data));
    std::uint64_t ts = 0;
    for (std::size_t i = 3; i + 4 <= size; i += 4) {
        const std::uint8_t op = data[i] & 3;
        const auto arg = static_cast<std::int16_t>(data[i + 1] | data[i + 2] << 8);
        if (op == 0) {
            cvn::snedra::CBufferedFrame* f = buffer.GetFreeFrame();
            if (!f) std::abort();  // the pool always has a frame for the producer
            ts += static_cast<std::uint64_t>(static_cast<std::int64_t>(arg) * (data[i + 3] >> 4));
            f->timestamp = ts;
            f->type = (data[i + 3] & 7) - 1;
            if (!f->Append(data + i, 4, 16)) std::abort();
            if (buffer.TryPushFrame(f) != 0) buffer.ReleaseFrame(f);
        } else if (op == 1) {
            cvn::snedra::CBufferedFrame* f = nullptr;
            if (buffer.TryPullFrame(&f) == 0) {
                if (!f || f->length != 4) std::abort();
                buffer.ReleaseFrame(f);
            }
        } else if (op == 2) {
            g_now += static_cast<std::uint16_t>(arg) % 3000;
        } else if ((data[i + 3] & 0x0F) == 0) {
            buffer.Configure(config_from(data + i + 1));
        }
        if (buffer.Count() > cvn::snedra::CSyncFrameBuffer::kRingSize) std::abort();
    }
    buffer.AbortWaits();
    return 0;
}
