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

std::optional<std::vector<BYTE>> props_block(const VARIANT& props) {
    const VARIANT& v = props.vt == (VT_BYREF | VT_VARIANT) && props.pvarVal ? *props.pvarVal : props;
    auto bytes_of = [](const void* p, std::size_t n) {
        const auto* b = static_cast<const BYTE*>(p);
        return std::vector<BYTE>(b, b + n);
    };
    switch (v.vt) {
        case VT_EMPTY: case VT_NULL: return std::vector<BYTE>{};
        case VT_I2: return bytes_of(&v.iVal, 2);
        case VT_I4: return bytes_of(&v.lVal, 4);
        case VT_R4: return bytes_of(&v.fltVal, 4);
        case VT_R8: return bytes_of(&v.dblVal, 8);
        case VT_ARRAY | VT_UI1: {
            cvn::com::ByteArrayView view(v);  // accessed only for the copy
            if (!view.valid()) return std::nullopt;
            return bytes_of(view.data(), view.size());
        }
        default: return std::nullopt;
    }
}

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
