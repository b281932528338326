#include <cvnkit/lumeral.h>

#include <opencv2/core.hpp>

#include "FilterSupport.h"
#include "PixelKernels.h"

namespace cvn::lumeral {
namespace {

using kernels::Unit;

// Mirrors one plane of `rows` lines, each `units` units of `unit_bytes`
// followed by `rest` bytes that only move with their line.
void mirror_plane(std::uint8_t* base, std::size_t pitch, std::size_t units, Unit unit,
                  std::size_t unit_bytes, std::size_t rest, std::size_t rows, int axis) {
    if (rows == 0 || units == 0) return;
    auto row = [&](std::size_t r) { return base + r * pitch; };
    const std::size_t row_bytes = units * unit_bytes + rest;
    if (axis == 0 || (axis == 2 && rest)) {
        cv::Mat m = support::plane(base, row_bytes, rows, pitch);
        cv::flip(m, m, 0);
        if (axis == 0) return;
        axis = 1;
    }
    if (axis == 1) {
        for (std::size_t r = 0; r < rows; ++r) kernels::mirror_rows(row(r), row(r), units, unit);
        return;
    }
    if (axis == 2) {
        // Line r becomes line rows-1-r reversed: one pass over the plane.
        for (std::size_t r = 0; r < rows / 2; ++r)
            kernels::mirror_rows(row(r), row(rows - 1 - r), units, unit);
        if (rows % 2) kernels::mirror_rows(row(rows / 2), row(rows / 2), units, unit);
    }
}

}  // namespace

CVN_FIMirror::CVN_FIMirror() = default;

int CVN_FIMirror::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    return m_worker ? 0 : 1;
}

int CVN_FIMirror::Transform() {
    return run_in_place(this, m_worker, "mirror");
}

int CVN_FIMirror::SetFilterProps(void* record, int size) {
    if (!record || size < static_cast<int>(sizeof(MirrorProps))) return 1;
    const int axis = support::field<std::int16_t>(record, 0);
    if (axis != m_axis) {
        m_axis = axis;
        send_event(FE_REINITIALIZE, nullptr, 0);
    }
    return 0;
}

void CVN_FIMirror::GetBitmapInfo(BITMAPINFO* out) {
    if (!out) return;
    BaseVideoFilter::GetBitmapInfo(out);
    out->bmiHeader.biClrUsed = m_axis == 1 ? 1 : 0;
}

void CVN_FIMirror::_RGBT(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l) {
    mirror_plane(picture, l.pitch, static_cast<std::size_t>(l.width), Unit::Pixel24, 3, 0,
                 static_cast<std::size_t>(l.height), self->m_axis);
}

void CVN_FIMirror::_YUY2T(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l) {
    // Whole pixel pairs are mirrored so that every pair stays Y U Y V; the
    // half pair of an odd width only moves with its line.
    const auto w = static_cast<std::size_t>(l.width);
    mirror_plane(picture, l.pitch, w / 2, Unit::Yuy2Pair, 4, (w % 2) * 2,
                 static_cast<std::size_t>(l.height), self->m_axis);
}

void CVN_FIMirror::_YV12T(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l) {
    const int axis = self->m_axis;
    mirror_plane(picture, l.pitch, static_cast<std::size_t>(l.width), Unit::Byte, 1, 0,
                 static_cast<std::size_t>(l.height), axis);
    for (std::size_t offset : {l.v_offset, l.u_offset})
        mirror_plane(picture + offset, l.chroma_pitch, l.chroma_width, Unit::Byte, 1, 0,
                     l.chroma_height, axis);
}

}  // namespace cvn::lumeral
