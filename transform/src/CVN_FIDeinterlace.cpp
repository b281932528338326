#include <cvnkit/lumeral.h>

#include <algorithm>
#include <cstring>

#include "FilterSupport.h"
#include "PixelKernels.h"

namespace cvn::lumeral {

CVN_FIDeinterlace::CVN_FIDeinterlace() = default;

void* CVN_FIDeinterlace::GetPTR() { return m_input.empty() ? nullptr : m_input.data(); }

int CVN_FIDeinterlace::GetPitch() { return static_cast<int>(2 * m_line); }

int CVN_FIDeinterlace::SetFilterProps(void*, int) { return 0; }

int CVN_FIDeinterlace::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    if (!m_worker) return 1;
    const BITMAPINFOHEADER& h = format->bmiHeader;
    m_line = frame::tight_pitch(h.biCompression, h.biWidth);
    m_in = *frame::layout(h, 2 * m_line);
    // Same size, same bytes: a re-initialisation of the chain between
    // decoding and Transform keeps the picture already written here.
    m_input.resize(m_in.frame_bytes);
    return 0;
}

int CVN_FIDeinterlace::Transform() {
    return run_in_place(this, m_worker, "deinterlace", !m_input.empty());
}

// The stage before wrote picture line r at 2L * r: the upper field already
// sits on the even lines of the woven frame, and the lower field's line k
// (picture line ceil(h / 2) + k) belongs on odd line 2k + 1. Woven lines are
// read where they lie and smoothed straight into the destination.
void CVN_FIDeinterlace::weave_first_plane(std::uint8_t* dst, std::size_t dst_pitch) const {
    const std::size_t h = static_cast<std::size_t>(m_in.height);
    const std::size_t upper = (h + 1) / 2;
    const std::uint8_t* base = m_input.data();
    auto woven = [&](std::size_t i) {
        const std::size_t line = i % 2 == 0 ? i / 2 : upper + i / 2;
        return base + line * m_in.pitch;
    };
    for (std::size_t i = 0; i < h; ++i) {
        const std::uint8_t* above = woven(i == 0 ? 0 : i - 1);
        const std::uint8_t* below = woven(std::min(i + 1, h - 1));
        kernels::triangle(dst + i * dst_pitch, above, woven(i), below, m_line);
    }
}

void CVN_FIDeinterlace::_RGBT(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l) {
    self->weave_first_plane(dst, l.pitch);
}

void CVN_FIDeinterlace::_YUY2T(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l) {
    self->weave_first_plane(dst, l.pitch);
}

void CVN_FIDeinterlace::_YV12T(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l) {
    self->weave_first_plane(dst, l.pitch);
    // Chroma is woven the same way, field by field, and not smoothed. Each
    // chroma line is copied whole, whatever the width.
    const frame::Layout& in = self->m_in;
    const std::size_t lines = in.chroma_height;
    const std::size_t upper = (lines + 1) / 2;
    const std::uint8_t* src_planes[2] = {self->m_input.data() + in.v_offset, self->m_input.data() + in.u_offset};
    std::uint8_t* dst_planes[2] = {dst + l.v_offset, dst + l.u_offset};
    for (int p = 0; p < 2; ++p) {
        for (std::size_t i = 0; i < lines; ++i) {
            const std::size_t line = i % 2 == 0 ? i / 2 : upper + i / 2;
            std::memcpy(dst_planes[p] + i * l.chroma_pitch, src_planes[p] + line * in.chroma_pitch, l.chroma_width);
        }
    }
}

}  // namespace cvn::lumeral
