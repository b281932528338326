#include "picture_writer.h"

#include "stream_header.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace cvn::kalvor {
namespace {

struct OutputRow {
    std::uint32_t code;
    const char* name;
    AVPixelFormat format;
    bool even_width;
    bool even_height;
    bool full_range;  // RGB and grey use the whole sample range
};

// Both 24-bit codes are B, G, R in memory and both 32-bit codes B, G, R, X
// (device-independent bitmap order). YV12 is written as libav's YUV420P with
// the two chroma planes swapped (V first).
constexpr OutputRow kOutputs[] = {
    {KLR_COLOR_RGB, "RGB24", AV_PIX_FMT_BGR24, false, false, true},
    {KLR_COLOR_BGR, "BGR24", AV_PIX_FMT_BGR24, false, false, true},
    {KLR_COLOR_RGB32, "RGB32", AV_PIX_FMT_BGR0, false, false, true},
    {KLR_COLOR_BGR32, "BGR32", AV_PIX_FMT_BGR0, false, false, true},
    {KLR_COLOR_YUY2, "YUY2", AV_PIX_FMT_YUYV422, true, false, false},
    {KLR_COLOR_YV12, "YV12", AV_PIX_FMT_YUV420P, true, true, false},
    {KLR_COLOR_GRAY, "GRAY16", AV_PIX_FMT_GRAY16LE, false, false, true},
};

const OutputRow* find_output(std::uint32_t code) {
    for (const auto& row : kOutputs)
        if (row.code == code) return &row;
    return nullptr;
}

// The JPEG ("j") formats are the plain ones at full range; the scaler wants
// the range stated instead.
AVPixelFormat plain_format(AVPixelFormat f, bool& full_range) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: full_range = true; return AV_PIX_FMT_YUV411P;
        default: return f;
    }
}

}  // namespace

// libswscale's SIMD routines write whole blocks of pixels and may run on
// past the last sample of a line (all but the last lines of a picture). At
// widths that are a multiple of every block size they end exactly at the
// line's end; at other widths the caller's bytes beyond the line (padding up
// to its pitch, or a neighbouring picture in a mosaic) must stay untouched,
// so the conversion goes through a scratch picture first.
constexpr int kDirectWidthMultiple = 64;

PictureWriter::~PictureWriter() {
    sws_freeContext(sws_);
    av_freep(&scratch_[0]);
}

bool PictureWriter::prepare_scratch(int format, int width, int height) {
    if (scratch_[0] && scratch_format_ == format && scratch_width_ == width && scratch_height_ == height)
        return true;
    av_freep(&scratch_[0]);
    scratch_format_ = -1;
    if (av_image_alloc(scratch_, scratch_stride_, width, height, static_cast<AVPixelFormat>(format),
                       kDirectWidthMultiple) < 0)
        return false;
    scratch_format_ = format;
    scratch_width_ = width;
    scratch_height_ = height;
    return true;
}

bool PictureWriter::can_write(std::uint32_t code, std::int32_t width, std::int32_t height) {
    const OutputRow* row = find_output(code);
    if (!row || !frame::layout(code, width, height)) return false;
    if (row->even_width && (width & 1)) return false;
    if (row->even_height && (height & 1)) return false;
    return true;
}

const char* PictureWriter::name(std::uint32_t code) {
    const OutputRow* row = find_output(code);
    return row ? row->name : "?";
}

frame::Colorimetry PictureWriter::source_colorimetry(const AVFrame& picture) {
    bool full = picture.color_range == AVCOL_RANGE_JPEG;
    plain_format(static_cast<AVPixelFormat>(picture.format), full);
    return resolve_colorimetry(picture.colorspace, full ? 1 : 0, picture.width, picture.height);
}

bool PictureWriter::prepare_scaler(const AVFrame& picture, const frame::Layout& layout, frame::Colorimetry yuv) {
    const OutputRow* out = find_output(layout.code);
    bool full = picture.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = plain_format(static_cast<AVPixelFormat>(picture.format), full);
    const frame::Colorimetry in = source_colorimetry(picture);
    // RGB and grey are full range and have no matrix; YUV output is in the
    // caller's.
    const bool yuv_out = !out->full_range;
    const frame::Colorimetry to = yuv_out ? yuv : frame::Colorimetry{in.matrix, true};
    Key key;
    key.src_format = src;
    key.width = layout.width;
    key.height = layout.height;
    key.dst_format = out->format;
    key.src_full_range = in.full_range;
    key.src_matrix = static_cast<int>(in.matrix);
    key.dst_full_range = to.full_range;
    key.dst_matrix = static_cast<int>(to.matrix);
    if (sws_ && key == key_) return true;

    sws_freeContext(sws_);
    sws_ = sws_alloc_context();
    key_ = Key{};
    if (!sws_) return false;
    // The ranges go in before initialisation: the scaler picks its copy and
    // conversion routines then.
    av_opt_set_int(sws_, "srcw", layout.width, 0);
    av_opt_set_int(sws_, "srch", layout.height, 0);
    av_opt_set_int(sws_, "src_format", src, 0);
    av_opt_set_int(sws_, "dstw", layout.width, 0);
    av_opt_set_int(sws_, "dsth", layout.height, 0);
    av_opt_set_int(sws_, "dst_format", out->format, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(sws_, "src_range", in.full_range ? 1 : 0, 0);
    av_opt_set_int(sws_, "dst_range", to.full_range ? 1 : 0, 0);
    if (sws_init_context(sws_, nullptr, nullptr) < 0) {
        sws_freeContext(sws_);
        sws_ = nullptr;
        return false;
    }
    auto table = [](frame::YuvMatrix m) {
        return sws_getCoefficients(m == frame::YuvMatrix::BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    };
    sws_setColorspaceDetails(sws_, table(in.matrix), in.full_range ? 1 : 0, table(to.matrix),
                             to.full_range ? 1 : 0, 0, 1 << 16, 1 << 16);
    key_ = key;
    return true;
}

bool PictureWriter::write(const AVFrame& picture, const frame::Layout& layout, std::uint8_t* dst,
                          frame::Colorimetry yuv) {
    const OutputRow* out = find_output(layout.code);
    if (!out || !dst || picture.width != layout.width || picture.height != layout.height)
        return false;
    if (!can_write(layout.code, layout.width, layout.height)) return false;

    const bool yv12 = layout.code == KLR_COLOR_YV12;
    std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(layout.pitch), 0, 0, 0};
    if (yv12) {
        planes[1] = dst + layout.u_offset;
        planes[2] = dst + layout.v_offset;
        strides[1] = strides[2] = static_cast<int>(layout.chroma_pitch);
    }

    // The common camera case needs no conversion at all: 8-bit 4:2:0 into
    // YV12 of the same matrix and range (video range for most streams, full
    // range for JPEG) is three plane copies.
    const bool planar420 = picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P;
    if (yv12 && planar420 && source_colorimetry(picture) == yuv) {
        av_image_copy_plane(planes[0], strides[0], picture.data[0], picture.linesize[0],
                            layout.width, layout.height);
        for (int p = 1; p <= 2; ++p)
            av_image_copy_plane(planes[p], strides[p], picture.data[p], picture.linesize[p],
                                static_cast<int>(layout.chroma_width),
                                static_cast<int>(layout.chroma_height));
        return true;
    }

    if (!prepare_scaler(picture, layout, yuv)) return false;
    if (layout.width % kDirectWidthMultiple == 0) {
        const int rows = sws_scale(sws_, picture.data, picture.linesize, 0, layout.height, planes, strides);
        return rows == layout.height;
    }
    if (!prepare_scratch(out->format, layout.width, layout.height)) return false;
    const int rows = sws_scale(sws_, picture.data, picture.linesize, 0, layout.height, scratch_, scratch_stride_);
    if (rows != layout.height) return false;
    av_image_copy_plane(planes[0], strides[0], scratch_[0], scratch_stride_[0], static_cast<int>(layout.row_bytes),
                        layout.height);
    if (yv12) {
        for (int p = 1; p <= 2; ++p)
            av_image_copy_plane(planes[p], strides[p], scratch_[p], scratch_stride_[p],
                                static_cast<int>(layout.chroma_width), static_cast<int>(layout.chroma_height));
    }
    return true;
}

}  // namespace cvn::kalvor
