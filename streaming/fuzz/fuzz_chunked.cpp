// The body reader, chunked, over a connection that returns the input in
// pieces (the first byte seeds their sizes): never more than asked for,
// never past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChunkedReader.h"
#include "HttpBodyReader.h"

using namespace cvn::tarnel;

namespace {
// Plays the input as a connection and reads it through HttpBodyReader, aborting when a read
// returns more than was asked for or the total exceeds the input size. Pieces serves bytes pushed
// back through setbuff first, then fresh input in seeded short pieces, and finally a negative code
// that ends the read loop.
class Pieces final : public cvn::net::CVN_NetClient {
public:
    Pieces(const std::uint8_t* d, std::size_t n, std::uint32_t seed) : m_d(d, d + n), m_state(seed) {}
    int Connect(const char*, int, int, const char*) override { return 0; }
    int send(const void*, int n) override { return n; }
    void Disconnect() override {}
    void setbuff(const void* data, int length) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Goes in front of bytes already pushed back: "ab" pushed while "cd" waits is read as
        // "abcd".
        m_back.insert(m_back.begin(), p, p + length);
    }
    int receive(void* buffer, int size) override {
        if (size <= 0) return -1;
        if (!m_back.empty()) {
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m_back.size());
            std::memcpy(buffer, m_back.data(), n);
            m_back.erase(m_back.begin(), m_back.begin() + static_cast<std::ptrdiff_t>(n));
            return static_cast<int>(n);
        }
        if (m_at >= m_d.size()) return -102;
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m_d.size() - m_at);
        // A zero state would stay zero under these shifts, so seed 0 serves as the unsplit case.
        if (m_state) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 17;
            m_state ^= m_state << 5;
            // Gives 1 to 64 bytes, never 0, which a reader could take for the end. Seed 1 turns
            // the state into 270369, and 1 + 270369 % 64 is 34.
            n = std::min<std::size_t>(n, 1 + m_state % 64);
        }
        std::memcpy(buffer, m_d.data() + m_at, n);
        m_at += n;
        return static_cast<int>(n);
    }

private:
    std::vector<std::uint8_t> m_d, m_back;
    std::size_t m_at = 0;
    std::uint32_t m_state;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Pieces client(data + 1, size - 1, data[0]);
    HttpBodyReader body(client, true, 0, ChunkedReader::kMaxChunk);
    char block[4096];
    std::size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
        // Request sizes run from 1 to 4096 and start over, so reads end at many different places
        // within a chunk.
        const int want = 1 + i % static_cast<int>(sizeof block);
        const int n = body.receive(block, want);
        if (n <= 0) break;
        if (n > want) std::abort();
        total += static_cast<std::size_t>(n);
        if (total > size) std::abort();
    }
    return 0;
}
