// Bounds-checked reading of the bit-oriented headers the decoder looks into
// before libavcodec has seen a picture. Every read past the end yields zeros
// and latches a failure that the reader checks once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvn::kalvor {

class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_bits_(size * 8) {}
    explicit BitReader(const std::vector<std::uint8_t>& bytes)
        : BitReader(bytes.data(), bytes.size()) {}

    // False once any read ran past the end or an Exp-Golomb code was too long.
    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    std::size_t bits_left() const { return pos_ < size_bits_ ? size_bits_ - pos_ : 0; }

    // n in 0..32, most significant bit first.
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    void skip(std::size_t n) {
        if (n > bits_left()) {
            ok_ = false;
            pos_ = size_bits_;
        } else {
            pos_ += n;
        }
    }

    // Unsigned Exp-Golomb (H.264 9.1, H.265 9.2). Codes of more than 31
    // leading zeros do not fit the 32-bit values any header field uses.
    std::uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        return static_cast<std::uint32_t>(value);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        const auto magnitude = static_cast<std::int64_t>((std::uint64_t{k} + 1) / 2);
        return static_cast<std::int32_t>(k & 1 ? magnitude : -magnitude);
    }

private:
    std::uint32_t bit() {
        if (pos_ >= size_bits_) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }

    const std::uint8_t* data_;
    std::size_t size_bits_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace cvn::kalvor
