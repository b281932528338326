// A connection for the fuzz targets' stream readers: it hands out the input
// in short receives (at most 1 + the byte under the cursor modulo 7), then
// reports the peer's close.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cvnkit/wirrel_clients.h>

namespace cvn::fuzz {

class Pieces final : public cvn::net::CVN_NetClient {
public:
    Pieces(const std::uint8_t* d, std::size_t n) : m_d(d, d + n) {}
    int Connect(const char*, int, int, const char*) override { return 0; }
    int send(const void*, int n) override { return n; }
    void Disconnect() override {}
    int receive(void* buffer, int size) override {
        if (size <= 0) return -1;
        if (m_at >= m_d.size()) return -102;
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

}  // namespace cvn::fuzz
