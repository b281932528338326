// Start-code framed streams: H.264/H.265 Annex B byte streams and the MPEG-1,
// MPEG-2 and MPEG-4 part 2 video syntax all separate their units with the
// prefix 00 00 01.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cvn::kalvor {

// Offset of the first 00 00 01 at or after `from`, or `size` when there is none.
std::size_t find_start_code(const std::uint8_t* data, std::size_t size, std::size_t from);

// One unit: the bytes after its 00 00 01 up to the next prefix (the zero byte
// of a following 4-byte start code is not part of it).
struct StartCodeUnit {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Walks the units of a start-code stream; bytes before the first prefix are skipped.
class StartCodeUnits {
public:
    StartCodeUnits(const std::uint8_t* data, std::size_t size);
    bool next(StartCodeUnit& unit);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
};

// The RBSP of a NAL unit payload: every emulation-prevention byte (the 03 of
// 00 00 03) removed (H.264 7.4.1, H.265 7.4.2). At most `limit` bytes.
std::vector<std::uint8_t> nal_to_rbsp(const std::uint8_t* data, std::size_t size, std::size_t limit);

// The RBSP of the first NAL unit of an Annex B stream whose type (read by
// `type_of` from its first bytes) is `type`, without its `header_bytes`-byte
// NAL header; nothing when there is no such unit.
std::optional<std::vector<std::uint8_t>> first_nal_rbsp(const std::uint8_t* data, std::size_t size, int type,
                                                        int (*type_of)(const std::uint8_t* nal),
                                                        std::size_t header_bytes, std::size_t limit);

}  // namespace cvn::kalvor
