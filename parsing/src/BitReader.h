// Reads an H.264/H.265 NAL unit body as bits: fixed widths and Exp-Golomb
// codes, skipping the emulation-prevention bytes (00 00 03) on the way, and
// only as far as the header being parsed needs. Reading past the end clears
// ok() and yields zero bits, so a truncated header never reads outside the
// unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvn::snedra {

class BitReader {
public:
    BitReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}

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
        if (m_bits == 0 && !load()) {
            m_ok = false;
            return 0;
        }
        --m_bits;
        return (m_byte >> m_bits) & 1;
    }
    bool load() {
        if (m_i >= m_n) return false;
        std::uint8_t b = m_p[m_i++];
        if (m_zeros >= 2 && b == 3) {  // emulation prevention
            if (m_i >= m_n) return false;
            b = m_p[m_i++];
            m_zeros = 0;
        }
        m_zeros = b == 0 ? m_zeros + 1 : 0;
        m_byte = b;
        m_bits = 8;
        return true;
    }

    const std::uint8_t* m_p;
    std::size_t m_n;
    std::size_t m_i = 0;
    int m_zeros = 0;
    std::uint8_t m_byte = 0;
    int m_bits = 0;
    bool m_ok = true;
};

}  // namespace cvn::snedra
