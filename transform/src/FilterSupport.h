// Helpers the filter classes share: picking the worker for a pixel code,
// reading property records, and OpenCV views of picture planes.
#pragma once

#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>
#include <cvnkit/platform/trace.h>

#include "PixelKernels.h"

namespace cvn::lumeral::support {

// 24-bit codes (0, 1), YUY2 (4), YV12 (5); no worker for any other code.
template <class W>
W worker_for(std::uint32_t code, W rgb, W yuy2, W yv12) {
    switch (code) {
        case kalvor::KLR_COLOR_RGB:
        case kalvor::KLR_COLOR_BGR: return rgb;
        case kalvor::KLR_COLOR_YUY2: return yuy2;
        case kalvor::KLR_COLOR_YV12: return yv12;
        default: return nullptr;
    }
}

// The worker for a format the filters can work with (a code they take and
// sides the frame helper accepts); null for any other.
template <class W>
W select_worker(const BITMAPINFO* bi, W rgb, W yuy2, W yv12) {
    if (!bi || !frame::layout(bi->bmiHeader)) return nullptr;
    return worker_for(bi->bmiHeader.biCompression, rgb, yuy2, yv12);
}

// A format the filters can work with: a code they take and sides the frame
// helper accepts.
inline bool usable_format(const BITMAPINFO* bi) {
    return bi && frame::chain_accepts(bi->bmiHeader.biCompression) &&
           frame::layout(bi->bmiHeader).has_value();
}

// Reads a little-endian field of a property record.
template <class T>
T field(const void* record, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(record) + offset, sizeof v);
    return v;
}

// Single-channel view of w x h bytes at base with the given pitch.
inline cv::Mat plane(std::uint8_t* base, std::size_t width, std::size_t height, std::size_t pitch,
                     int type = CV_8UC1) {
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), type, base, pitch);
}

// Table look-up over a plane of `rows` lines of `row_bytes`; with `even`
// only on the bytes at even offsets of each line (YUY2 luma).
inline void lut_plane(std::uint8_t* base, std::size_t pitch, std::size_t row_bytes, std::size_t rows,
                      const std::uint8_t table[256], bool even = false) {
    if (!even && !kernels::vector_forms()) {
        cv::Mat m = plane(base, row_bytes, rows, pitch);
        cv::LUT(m, cv::Mat(1, 256, CV_8UC1, const_cast<std::uint8_t*>(table)), m);
        return;
    }
    if (!even && pitch == row_bytes) return kernels::lut(base, row_bytes * rows, table);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* line = base + r * pitch;
        even ? kernels::lut_even(line, row_bytes, table) : kernels::lut(line, row_bytes, table);
    }
}

}  // namespace cvn::lumeral::support
