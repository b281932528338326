// ITU-T H.263 5.1: picture header up to the custom picture format (5.1.5).
#include "h263_picture_reader.h"

#include "bit_reader.h"

namespace cvn::kalvor {
namespace {

constexpr std::uint32_t kExtendedPtype = 7;
constexpr std::uint32_t kCustomFormat = 6;

// Table 1: source formats 1 to 5 (sub-QCIF to 16CIF).
struct Format {
    std::int32_t width;
    std::int32_t height;
};
constexpr Format kSourceFormats[8] = {
    {0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}, {0, 0}, {0, 0},
};

std::optional<StreamHeader> parse_after_psc(BitReader& r) {
    r.skip(8);  // temporal reference
    if (!r.flag() || r.flag()) return std::nullopt;  // PTYPE bits 1 and 2: "1", "0"
    r.skip(3);  // split screen, document camera, freeze picture release
    const std::uint32_t format = r.bits(3);
    if (!r.ok()) return std::nullopt;
    if (format != kExtendedPtype) return sized_header(kSourceFormats[format].width, kSourceFormats[format].height);

    // PLUSPTYPE (5.1.4). Without an update of the optional part (UFEP 0) the
    // size is that of an earlier picture, which this header alone cannot tell.
    if (r.bits(3) != 1) return std::nullopt;
    const std::uint32_t plus_format = r.bits(3);
    r.skip(11 + 4);  // optional modes, reserved "1000"
    r.skip(3 + 1 + 1 + 1 + 2 + 1);  // MPPTYPE: picture type, RPR, RRU, rounding, reserved, "1"
    if (r.flag()) r.skip(2);  // CPM, then PSBI
    if (!r.ok()) return std::nullopt;
    if (plus_format != kCustomFormat) {
        if (plus_format == 0 || plus_format == kExtendedPtype) return std::nullopt;
        return sized_header(kSourceFormats[plus_format].width, kSourceFormats[plus_format].height);
    }
    // CPFMT: pixel aspect ratio, (width / 4) - 1, "1", height / 4.
    r.skip(4);
    const auto width = static_cast<std::int32_t>((r.bits(9) + 1) * 4);
    if (!r.flag()) return std::nullopt;
    const auto height = static_cast<std::int32_t>(r.bits(9) * 4);
    if (!r.ok()) return std::nullopt;
    return sized_header(width, height);
}

}  // namespace

std::optional<StreamHeader> read_h263_picture(const std::uint8_t* data, std::size_t size) {
    if (!data) return std::nullopt;
    // The picture start code (22 bits: 16 zeros, then 1 00000) is byte aligned.
    for (std::size_t i = 0; i + 2 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || (data[i + 2] & 0xFC) != 0x80) continue;
        BitReader r(data + i + 2, size - i - 2);
        r.skip(6);
        return parse_after_psc(r);
    }
    return std::nullopt;
}

}  // namespace cvn::kalvor
