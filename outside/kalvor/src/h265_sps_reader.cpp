// H.265 sequence parameter set, ITU-T H.265 7.3.2.2, read up to the
// conformance window.
#include "h265_sps_reader.h"

#include "bit_reader.h"
#include "start_codes.h"

namespace cvn::kalvor {
namespace {

constexpr std::size_t kMaxSpsBytes = 1024;
constexpr int kSpsNalType = 33;

// 7.3.3 with profilePresentFlag = 1; returns general_profile_idc.
int read_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
    r.skip(3);  // general_profile_space, general_tier_flag
    int profile = static_cast<int>(r.bits(5));
    const std::uint32_t compatibility = r.bits(32);
    // Streams that leave general_profile_idc 0 name their profile by the
    // lowest compatibility flag set, as decoders read it.
    if (profile == 0) {
        for (int j = 1; j < 32; ++j)
            if (compatibility & (0x80000000u >> j)) {
                profile = j;
                break;
            }
    }
    r.skip(4 + 43 + 1);  // source flags, constraint flags, inbld/reserved
    r.skip(8);           // general_level_idc
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.flag();
        level_present[i] = r.flag();
    }
    if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(88);
        if (level_present[i]) r.skip(8);
    }
    return profile;
}

std::optional<StreamHeader> parse_sps(const std::vector<std::uint8_t>& rbsp) {
    BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const std::uint32_t max_sub_layers_minus1 = r.bits(3);
    if (max_sub_layers_minus1 > 6) return std::nullopt;
    r.skip(1);  // sps_temporal_id_nesting_flag
    const int profile = read_profile_tier_level(r, max_sub_layers_minus1);
    if (r.ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
    std::uint32_t chroma_format_idc = r.ue();
    if (chroma_format_idc > 3) return std::nullopt;
    if (chroma_format_idc == 3 && r.flag()) chroma_format_idc = 0;  // separate colour planes
    const std::uint64_t width = r.ue();
    const std::uint64_t height = r.ue();
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.flag()) {  // conformance_window_flag
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (!r.ok()) return std::nullopt;
    // Table 6-1: SubWidthC and SubHeightC.
    const std::uint64_t sub_x = chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
    const std::uint64_t sub_y = chroma_format_idc == 1 ? 2 : 1;
    std::uint64_t cut_x = (left + right) * sub_x;
    std::uint64_t cut_y = (top + bottom) * sub_y;
    // A window that leaves nothing is ignored by decoders, which then show
    // the whole coded picture; follow them so the sizes agree.
    if (cut_x >= width || cut_y >= height) cut_x = cut_y = 0;
    return sized_header(static_cast<std::int64_t>(width - cut_x), static_cast<std::int64_t>(height - cut_y),
                        profile);
}

int nal_type(const std::uint8_t* nal) { return (nal[0] >> 1) & 0x3F; }

}  // namespace

std::optional<StreamHeader> read_h265_sps(const std::uint8_t* data, std::size_t size) {
    const auto rbsp = first_nal_rbsp(data, size, kSpsNalType, nal_type, 2, kMaxSpsBytes);
    return rbsp ? parse_sps(*rbsp) : std::nullopt;
}

}  // namespace cvn::kalvor
