// MPEG-4 part 2 headers, ISO/IEC 14496-2 6.2.2 (visual object sequence) and
// 6.2.3 (video object layer), read up to the layer's width and height.
#include "mpeg4_vol_reader.h"

#include "bit_reader.h"
#include "start_codes.h"

namespace cvn::kalvor {
namespace {

constexpr std::uint8_t kVisualObjectSequence = 0xB0;
constexpr std::uint8_t kVolFirst = 0x20;
constexpr std::uint8_t kVolLast = 0x2F;
constexpr std::uint32_t kAspectExtended = 15;
constexpr std::uint32_t kShapeRectangular = 0;
constexpr std::uint32_t kShapeGrayscale = 3;

std::optional<StreamHeader> parse_vol(const std::uint8_t* data, std::size_t size, int profile) {
    BitReader r(data, size);
    r.skip(1);  // random_accessible_vol
    r.skip(8);  // video_object_type_indication
    std::uint32_t verid = 1;
    if (r.flag()) {  // is_object_layer_identifier
        verid = r.bits(4);
        r.skip(3);  // video_object_layer_priority
    }
    if (r.bits(4) == kAspectExtended) r.skip(16);  // par_width, par_height
    if (r.flag()) {  // vol_control_parameters
        r.skip(2 + 1);  // chroma_format, low_delay
        if (r.flag()) r.skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);  // vbv_parameters
    }
    const std::uint32_t shape = r.bits(2);
    if (shape == kShapeGrayscale && verid != 1) r.skip(4);  // video_object_layer_shape_extension
    r.skip(1);  // marker
    const std::uint32_t resolution = r.bits(16);
    r.skip(1);  // marker
    if (r.flag()) {  // fixed_vop_rate: the increment takes as many bits as the resolution needs
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution) ++bits;
        r.skip(static_cast<std::size_t>(bits));
    }
    // Only rectangular layers carry a size.
    if (shape != kShapeRectangular) return std::nullopt;
    r.skip(1);
    const std::uint32_t width = r.bits(13);
    r.skip(1);
    const std::uint32_t height = r.bits(13);
    if (!r.ok()) return std::nullopt;
    return sized_header(width, height, profile);
}

}  // namespace

std::optional<StreamHeader> read_mpeg4_vol(const std::uint8_t* data, std::size_t size) {
    int profile = -1;
    StartCodeUnits units(data, size);
    StartCodeUnit u;
    while (units.next(u)) {
        if (u.size < 1) continue;
        const std::uint8_t code = u.data[0];
        // profile_and_level_indication: the profile in the high nibble, as
        // libavcodec numbers MPEG-4 profiles.
        if (code == kVisualObjectSequence && u.size >= 2) profile = u.data[1] >> 4;
        if (code >= kVolFirst && code <= kVolLast) return parse_vol(u.data + 1, u.size - 1, profile);
    }
    return std::nullopt;
}

}  // namespace cvn::kalvor
