// Writes a decoded picture into a caller's buffer in one of the output
// pixel codes, at the caller's pitch and plane layout (frameformat.h).
#pragma once

#include <cstdint>

#include <cvnkit/frameformat.h>

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace cvn::kalvor {

class PictureWriter {
public:
    PictureWriter() = default;
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Whether pictures of this size can be produced in this code without a
    // byte outside the layout: subsampled chroma needs even sides, since the
    // layout holds width / 2 chroma samples per line and height / 2 lines.
    static bool can_write(std::uint32_t code, std::int32_t width, std::int32_t height);
    // "BGR24", "YV12", ...; "?" for a code that is no output.
    static const char* name(std::uint32_t code);

    // The picture must have the layout's width and height. YUV output is
    // written in the matrix and range `yuv` (what the caller was told at
    // set-up); the picture's own samples go over unchanged where they are
    // already in it, the common case.
    bool write(const AVFrame& picture, const frame::Layout& layout, std::uint8_t* dst,
               frame::Colorimetry yuv = {});

    // What the picture's samples are: the matrix and range it is tagged
    // with, else those its size usually has (video range).
    static frame::Colorimetry source_colorimetry(const AVFrame& picture);

private:
    bool prepare_scaler(const AVFrame& picture, const frame::Layout& layout, frame::Colorimetry yuv);
    bool prepare_scratch(int format, int width, int height);

    SwsContext* sws_ = nullptr;
    // Conversion target for widths at which the scaler may write past a
    // line's last sample; the lines are then copied to the caller.
    std::uint8_t* scratch_[4] = {};
    int scratch_stride_[4] = {};
    int scratch_format_ = -1;
    int scratch_width_ = 0;
    int scratch_height_ = 0;
    struct Key {
        int src_format = -1;
        int width = 0;
        int height = 0;
        int dst_format = -1;
        int src_full_range = 0;
        int src_matrix = 0;
        int dst_full_range = 0;
        int dst_matrix = 0;
        bool operator==(const Key&) const = default;
    } key_;
};

}  // namespace cvn::kalvor
