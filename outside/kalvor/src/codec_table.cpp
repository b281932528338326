#include "codec_table.h"

#include "h263_picture_reader.h"
#include "h264_sps_reader.h"
#include "h265_sps_reader.h"
#include "jpeg_sof_reader.h"
#include "mpeg2_sequence_reader.h"
#include "mpeg4_vol_reader.h"

#include "start_codes.h"

namespace cvn::kalvor {
namespace {

// nal_unit_type 1 to 5 (H.264 table 7-1).
bool h264_slice(std::uint8_t header) {
    const int type = header & 0x1F;
    return type >= 1 && type <= 5;
}

// nal_unit_type 0 to 31, the VCL types (H.265 table 7-1).
bool h265_slice(std::uint8_t header) { return ((header >> 1) & 0x3F) < 32; }

// MxPEG pictures are JPEG pictures (some only partly coded, the rest taken
// from the picture before), so the JPEG frame header gives their size.
constexpr CodecRow kCodecs[] = {
    {KLR_FORMAT_JPEG, "JPEG", AV_CODEC_ID_MJPEG, read_jpeg_sof, false, -1, nullptr},
    {KLR_FORMAT_MPEG4, "MPEG-4", AV_CODEC_ID_MPEG4, read_mpeg4_vol, true, 0xB6, nullptr},
    {KLR_FORMAT_H263, "H.263", AV_CODEC_ID_H263, read_h263_picture, false, -1, nullptr},
    {KLR_FORMAT_H264, "H.264", AV_CODEC_ID_H264, read_h264_sps, true, -1, h264_slice},
    {KLR_FORMAT_MXPEG, "MxPEG", AV_CODEC_ID_MXPEG, read_jpeg_sof, false, -1, nullptr},
    {KLR_FORMAT_MPEG2, "MPEG-2", AV_CODEC_ID_MPEG2VIDEO, read_mpeg2_sequence, false, -1, nullptr},
    {KLR_FORMAT_H265, "H.265", AV_CODEC_ID_HEVC, read_h265_sps, true, -1, h265_slice},
};

}  // namespace

int count_slices(const CodecRow& codec, const std::uint8_t* frame, std::size_t length, int limit) {
    if (!codec.is_slice || !frame) return 0;
    int slices = 0;
    StartCodeUnits units(frame, length);
    for (StartCodeUnit unit; slices < limit && units.next(unit);)
        if (unit.size > 0 && codec.is_slice(unit.data[0])) ++slices;
    return slices;
}

const CodecRow* find_codec(int format) {
    for (const auto& row : kCodecs)
        if (row.format == format) return &row;
    return nullptr;
}

}  // namespace cvn::kalvor
