// The interleaved frame reader fed a stream in random splits. Input: a
// layout byte (bit 0: audio set up on channels 2-3; bit 1: the Cisco
// framing), a split seed (0: all at once), then the stream bytes.
#include <cstdint>
#include <cstring>

#include "InterleavedReader.h"

using namespace cvn::tarnel;

namespace {

class SplitSource final : public ByteSource {
public:
    SplitSource(const std::uint8_t* d, std::size_t n, std::uint8_t seed) : m_d(d), m_n(n), m_state(seed) {}
    int receive(void* buffer, int size) override {
        if (m_at >= m_n) return -102;
        std::size_t want = static_cast<std::size_t>(size);
        if (m_state) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 17;
            m_state ^= m_state << 5;
            want = std::min<std::size_t>(want, 1 + m_state % 700);
        }
        std::size_t n = std::min(want, m_n - m_at);
        std::memcpy(buffer, m_d + m_at, n);
        m_at += n;
        return static_cast<int>(n);
    }

private:
    const std::uint8_t* m_d;
    std::size_t m_n;
    std::size_t m_at = 0;
    std::uint32_t m_state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    InterleavedLayout layout;
    if (data[0] & 1) {
        layout.highest = 3;
        layout.audioChannel = 2;
    }
    const bool cisco = (data[0] & 2) != 0;
    SplitSource source(data + 2, size - 2, data[1]);
    InterleavedReader reader(source, layout, cisco ? InterleavedFraming::kCisco : InterleavedFraming::kStandard);
    unsigned sum = 0;
    for (;;) {
        if (reader.next() != InterleavedReader::Frame) break;
        if (reader.length() < 0 || reader.length() > InterleavedReader::kMaxFrame) __builtin_trap();
        // Only the Cisco rules take a resynchronised frame of another channel.
        if (!cisco && (reader.channel() < layout.lowest || reader.channel() > layout.highest)) __builtin_trap();
        if (reader.channel() < 0 || reader.channel() > 255) __builtin_trap();
        for (int i = 0; i < reader.length(); ++i) sum += reader.data()[i];
    }
    return static_cast<int>(sum & 0);
}
