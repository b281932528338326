// H.264 sequence parameter set, ITU-T H.264 7.3.2.1.1, read up to the frame
// cropping fields and the video signal type of its VUI (E.1.1).
#include "h264_sps_reader.h"

#include "bit_reader.h"
#include "start_codes.h"

namespace cvn::kalvor {
namespace {

// Everything up to the cropping fields fits easily; scaling lists are the
// longest part (at most 12 lists of 64 signed codes).
constexpr std::size_t kMaxSpsBytes = 4096;
constexpr int kSpsNalType = 7;

// libavcodec folds two constraint flags into its profile numbers.
constexpr int kConstrainedFlag = 1 << 9;
constexpr int kIntraFlag = 1 << 11;

bool has_chroma_format(std::uint32_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// 7.3.2.1.1.1: only the syntax matters here, the values are dropped.
void skip_scaling_list(BitReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            const int delta = r.se();
            if (delta < -128 || delta > 127) {
                r.skip(r.bits_left() + 1);  // out of range: fail the read
                return;
            }
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

std::optional<StreamHeader> parse_sps(const std::vector<std::uint8_t>& rbsp) {
    BitReader r(rbsp);
    const std::uint32_t profile_idc = r.bits(8);
    const std::uint32_t constraints = r.bits(8);
    r.skip(8);  // level_idc
    if (r.ue() > 31) return std::nullopt;  // seq_parameter_set_id
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    if (has_chroma_format(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return std::nullopt;
        if (chroma_format_idc == 3) separate_colour_plane = r.flag();
        if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths minus 8
        r.skip(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) {  // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && r.ok(); ++i)
                if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        if (r.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        r.skip(1);  // delta_pic_order_always_zero_flag
        r.se();     // offset_for_non_ref_pic
        r.se();     // offset_for_top_to_bottom_field
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (poc_type != 2) {
        return std::nullopt;
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
    const std::uint64_t height_map_units = std::uint64_t{r.ue()} + 1;
    const bool frame_mbs_only = r.flag();
    if (!frame_mbs_only) r.skip(1);  // mb_adaptive_frame_field_flag
    r.skip(1);                       // direct_8x8_inference_flag
    std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (r.flag()) {
        crop_left = r.ue();
        crop_right = r.ue();
        crop_top = r.ue();
        crop_bottom = r.ue();
    }
    if (!r.ok()) return std::nullopt;
    // E.1.1: the VUI's video signal type says the range and the matrix. An
    // SPS cut short after the picture size still has a size.
    int matrix = -1, full_range = -1;
    if (r.flag()) {  // vui_parameters_present_flag
        if (r.flag() && r.bits(8) == 255) r.skip(32);  // aspect ratio, extended SAR
        if (r.flag()) r.skip(1);                       // overscan
        if (r.flag()) {                                // video_signal_type_present_flag
            r.skip(3);                                 // video_format
            const int range = r.flag() ? 1 : 0;
            int coefficients = -1;
            if (r.flag()) {  // colour_description_present_flag
                r.skip(16);  // colour_primaries, transfer_characteristics
                coefficients = static_cast<int>(r.bits(8));
            }
            if (r.ok()) {
                full_range = range;
                matrix = coefficients;
            }
        }
    }

    const std::uint64_t width = width_mbs * 16;
    const std::uint64_t height = height_map_units * 16 * (frame_mbs_only ? 1 : 2);
    // Crop units, Table 6-1 and equations 7-19 to 7-22.
    const std::uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    const std::uint64_t unit_x = chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
    const std::uint64_t unit_y =
        (chroma_array_type == 1 ? 2 : 1) * (frame_mbs_only ? 1 : 2);
    const std::uint64_t cut_x = (crop_left + crop_right) * unit_x;
    const std::uint64_t cut_y = (crop_top + crop_bottom) * unit_y;
    // A window that leaves nothing is a broken SPS that the decoder refuses too.
    if (cut_x >= width || cut_y >= height) return std::nullopt;
    int profile = static_cast<int>(profile_idc);
    if (profile_idc == 66 && (constraints & 0x40)) profile |= kConstrainedFlag;
    if ((profile_idc == 110 || profile_idc == 122 || profile_idc == 244) && (constraints & 0x10))
        profile |= kIntraFlag;
    auto header = sized_header(static_cast<std::int64_t>(width - cut_x),
                               static_cast<std::int64_t>(height - cut_y), profile);
    if (header) {
        header->matrix = matrix;
        header->full_range = full_range;
    }
    return header;
}

int nal_type(const std::uint8_t* nal) { return nal[0] & 0x1F; }

}  // namespace

std::optional<StreamHeader> read_h264_sps(const std::uint8_t* data, std::size_t size) {
    const auto rbsp = first_nal_rbsp(data, size, kSpsNalType, nal_type, 1, kMaxSpsBytes);
    return rbsp ? parse_sps(*rbsp) : std::nullopt;
}

}  // namespace cvn::kalvor
