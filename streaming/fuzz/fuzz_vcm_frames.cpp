// The Vivotek VCM readers: camera messages (16-bit length, text ending CR
// LF) read from a connection that returns the input in pieces, their status
// and session, and media packets' payloads with or without a media header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CVN_VIVOTEK.h"

using cvn::tarnel::CVN_VIVOTEK;

namespace {
class Pieces final : public cvn::net::CVN_NetClient {
public:
    Pieces(const std::uint8_t* d, std::size_t n) : m_d(d, d + n) {}
    int Connect(const char*, int, int, const char*) override { return 0; }
    int send(const void*, int n) override { return n; }
    void Disconnect() override {}
    int receive(void* buffer, int size) override {
        if (size <= 0) return -1;
        if (m_at >= m_d.size()) return -102;
        // Short receives: at most 1 + the byte under the cursor modulo 7.
        std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(size), m_d.size() - m_at,
                                               1u + m_d[m_at] % 7u});
        std::memcpy(buffer, m_d.data() + m_at, n);
        m_at += n;
        return static_cast<int>(n);
    }

private:
    std::vector<std::uint8_t> m_d;
    std::size_t m_at = 0;
};
}  // namespace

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
