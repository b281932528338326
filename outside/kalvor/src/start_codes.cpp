/*
 * Cuts a byte stream at its 00 00 01 prefixes and undoes the escaping inside a unit.
 * StartCodeUnits keeps the offset of the next prefix to hand out, found while looking for the end
 * of the previous unit. Units are views into the caller's bytes, which must outlive them;
 * first_nal_rbsp copies the unit it picks.
 */
#include "start_codes.h"

#include <cstring>

namespace cvn::kalvor {

std::size_t find_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
    if (size < 3) return size;
    // The bound keeps i + 1 and i + 2 readable, and memchr stops where a whole prefix no longer
    // fits.
    for (std::size_t i = from; i + 2 < size;) {
        // memchr finds the candidate zeros quickly in long slice data.
        const void* z = std::memchr(data + i, 0, size - 2 - i);
        if (!z) return size;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - data);
        if (data[i + 1] == 0 && data[i + 2] == 1) return i;
        ++i;
    }
    return size;
}

StartCodeUnits::StartCodeUnits(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(data ? size : 0), pos_(find_start_code(data, size_, 0)) {}

bool StartCodeUnits::next(StartCodeUnit& unit) {
    if (pos_ >= size_) return false;
    const std::size_t begin = pos_ + 3;
    std::size_t end = find_start_code(data_, size_, begin);
    pos_ = end;
    // At most one zero is dropped, and only before another prefix: in 00 00 01 65 88 00 00 00 01
    // the search returns 6, end becomes 5 and the unit is 65 88.
    if (end < size_ && end > begin && data_[end - 1] == 0) --end;
    unit.data = data_ + begin;
    unit.size = end > begin ? end - begin : 0;
    return true;
}

std::vector<std::uint8_t> nal_to_rbsp(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::vector<std::uint8_t> out;
    out.reserve(size < limit ? size : limit);
    int zeros = 0;
    for (std::size_t i = 0; i < size && out.size() < limit; ++i) {
        const std::uint8_t b = data[i];
        // The count restarts here, so 00 00 03 00 00 03 loses both 03 bytes.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> first_nal_rbsp(const std::uint8_t* data, std::size_t size, int type,
                                                        int (*type_of)(const std::uint8_t* nal),
                                                        std::size_t header_bytes, std::size_t limit) {
    StartCodeUnits units(data, size);
    StartCodeUnit u;
    while (units.next(u)) {
        if (u.size <= header_bytes || type_of(u.data) != type) continue;
        return nal_to_rbsp(u.data + header_bytes, u.size - header_bytes, limit);
    }
    return std::nullopt;
}

}  // namespace cvn::kalvor
