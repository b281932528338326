// Reads the first bytes of an H.264/H.265 NAL unit body as bits: fixed
// widths and Exp-Golomb codes, with the emulation-prevention bytes
// (00 00 03) removed first. Reading past the end clears ok() and yields zero
// bits, so a truncated header never reads outside the unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvn::snedra {

class BitReader {
public:
    // Headers the parsers read (slice headers, SPS up to frame_mbs_only_flag,
    // PPS) fit in this many unescaped bytes.
    static constexpr std::size_t kMaxBytes = 512;

    BitReader(const std::uint8_t* p, std::size_t n) {
        int zeros = 0;
        for (std::size_t i = 0; i < n && m_size < kMaxBytes; ++i) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            m_bytes[m_size++] = p[i];
        }
    }

    std::uint32_t u(int bits) {
        std::uint32_t v = 0;
        for (int i = 0; i < bits; ++i) v = v << 1 | bit();
        return v;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (m_ok && !bit()) {
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (!m_ok) return 0;
        return ((1u << zeros) - 1) + u(zeros);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    bool ok() const { return m_ok; }

private:
    std::uint32_t bit() {
        if (m_pos >= m_size * 8) {
            m_ok = false;
            return 0;
        }
        const std::uint32_t b = (m_bytes[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }

    std::uint8_t m_bytes[kMaxBytes];
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace cvn::snedra
