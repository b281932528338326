#include "MetaDataCopy.h"

#include <algorithm>
#include <cstring>

namespace cvn::vexal {

namespace {
constexpr std::size_t kHeadBytes = 8;  // int32 type, int32 payload length

std::int32_t read_i32(const BYTE* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}
}  // namespace

void MetaDataCopy::store(const void* record, int size) {
    if (!record || size < static_cast<int>(kHeadBytes)) return;
    const auto n = static_cast<std::size_t>(size);
    if (buffer_.size() < n) buffer_.resize(n);
    std::memcpy(buffer_.data(), record, n);
    size_ = n;
}

MetaDataCopy::Taken MetaDataCopy::take() {
    Taken t{0, {}};
    if (!pending()) return t;
    t.type = static_cast<std::int16_t>(read_i32(buffer_.data()) & 0xFFFF);
    const std::size_t claimed = static_cast<std::size_t>(read_i32(buffer_.data() + 4)) & 0xFFFF;
    t.payload = std::span<const BYTE>(buffer_.data() + kHeadBytes, std::min(claimed, size_ - kHeadBytes));
    size_ = 0;
    return t;
}

}  // namespace cvn::vexal
