/*
 * Enlarges one rectangle of the picture to fill the whole frame, in place. The property record and
 * the format may arrive in either order, so both entry points recompute the chroma rectangle, and
 * whether the rectangle fits the frame is tested afresh for each picture. A worker for the pixel
 * format then scales into a work buffer and copies the result back, because source and destination
 * share the same memory. Linear scaling of single-channel planes takes its own route; every other
 * case goes through OpenCV.
 */
#include <cvnkit/lumeral.h>

#include <opencv2/imgproc.hpp>

#include "FilterSupport.h"
#include "PixelKernels.h"

namespace cvn::lumeral {
namespace {

// Interpolation codes of the property record to resamplers. Nearest
// neighbour samples at pixel centres, as linear and cubic do.
int resampler_for(std::int32_t code) {
    switch (code) {
        case ZI_NEAREST: return cv::INTER_NEAREST_EXACT;
        case ZI_LINEAR: return cv::INTER_LINEAR;
        case ZI_CUBIC: return cv::INTER_CUBIC;
        // A negative result tells the caller to keep the resampler it already has.
        default: return -1;
    }
}

cv::Rect cv_rect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    return cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
}

// Scales the rectangle of a plane to the whole of `out`.
void scale(const cv::Mat& src, const cv::Rect& rect, cv::Mat& out, int resampler) {
    // `out` must already have its final size and type: cv::resize then writes into the caller's
    // buffer instead of allocating a new one.
    cv::resize(src(rect), out, out.size(), 0, 0, resampler);
}

}  // namespace

// Linear zoom of 8-bit planes runs on a resampler of our own, several times
// faster than OpenCV's; the same bytes on every processor.
struct CVN_FIDigitalZoom::Resamplers {
    kernels::Bilinear plane[2];  // luma, chroma
};

CVN_FIDigitalZoom::CVN_FIDigitalZoom()
    : m_resampler(cv::INTER_NEAREST_EXACT), m_linear(std::make_unique<Resamplers>()) {}

// Defined here because the owning pointer needs the complete Resamplers type to delete it.
CVN_FIDigitalZoom::~CVN_FIDigitalZoom() = default;

// `r` is in samples of this plane, not of the picture, and must lie inside it. `plane` selects the
// linear resampler's plan: 0 for luma, 1 for both chroma planes, which share the same sizes.
void CVN_FIDigitalZoom::scale_plane(int plane, const std::uint8_t* src, std::size_t src_pitch, std::size_t src_width,
                                    const Rect& r, std::uint8_t* out, std::size_t out_width, std::size_t out_height,
                                    std::size_t out_pitch) {
    const auto x = static_cast<std::size_t>(r.x), y = static_cast<std::size_t>(r.y);
    const auto w = static_cast<std::size_t>(r.width), h = static_cast<std::size_t>(r.height);
    if (m_resampler == cv::INTER_LINEAR) {
        kernels::Bilinear& b = m_linear->plane[plane];
        b.plan(w, h, out_width, out_height);
        // The source starts at the rectangle's first sample, so the width passed is what remains
        // of the line from there.
        b.scale(src + y * src_pitch + x, src_pitch, src_width - x, out, out_pitch);
        return;
    }
    cv::Mat dst = support::plane(out, out_width, out_height, out_pitch);
    // The header spans only the rows down to the rectangle's bottom edge. The const_cast serves
    // the header alone; the source is only read.
    scale(support::plane(const_cast<std::uint8_t*>(src), src_width, static_cast<std::size_t>(r.y + r.height), src_pitch),
          cv_rect(r.x, r.y, r.width, r.height), dst, m_resampler);
}

void CVN_FIDigitalZoom::_reset() {
    // clear() alone would keep the capacity; shrink_to_fit() asks for the memory back.
    m_work.clear();
    m_work.shrink_to_fit();
    m_work2.clear();
    m_work2.shrink_to_fit();
}

int CVN_FIDigitalZoom::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    _reset();
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    if (!m_worker) return 1;
    derive_chroma();
    return 0;
}

int CVN_FIDigitalZoom::SetFilterProps(void* record, int size) {
    if (!record || size != static_cast<int>(sizeof(DigitalZoomProps))) return 0;
    DigitalZoomProps p;
    // Copied out bytewise, so the record needs no particular alignment.
    std::memcpy(&p, record, sizeof p);
    // Width is cut to a multiple of 4 and height to an even number, so the chroma sizes halve
    // exactly: 103 x 51 becomes 100 x 50. A width below 4 becomes 0, which active() rejects.
    m_rect = {p.x, p.y, std::int64_t{p.width} / 4 * 4, std::int64_t{p.height} / 2 * 2};
    m_interpolation = p.interpolation;
    if (int r = resampler_for(p.interpolation); r >= 0) m_resampler = r;
    derive_chroma();
    return 0;
}

void CVN_FIDigitalZoom::derive_chroma() {
    switch (m_format.bmiHeader.biCompression) {
        // YUY2 halves columns only: x = 5, width = 100 gives chroma x = 2, width = 50. An odd
        // origin rounds down to the chroma sample shared with the column before.
        case kalvor::KLR_COLOR_YUY2: m_chroma = {m_rect.x / 2, m_rect.y, m_rect.width / 2, m_rect.height}; break;
        case kalvor::KLR_COLOR_YV12:
            m_chroma = {m_rect.x / 2, m_rect.y / 2, m_rect.width / 2, m_rect.height / 2};
            break;
        default: m_chroma = {}; break;
    }
}

bool CVN_FIDigitalZoom::active() const {
    const std::int64_t W = m_format.bmiHeader.biWidth, H = m_format.bmiHeader.biHeight;
    // The far edges may touch the frame's: x = 100 with width 540 fits a 640-pixel line. A frame
    // with negative height fails for every rectangle.
    return m_interpolation != ZI_OFF && m_rect.width > 0 && m_rect.height > 0 && m_rect.x >= 0 &&
           m_rect.y >= 0 && m_rect.x + m_rect.width <= W && m_rect.y + m_rect.height <= H;
}

int CVN_FIDigitalZoom::Transform() {
    // With no usable rectangle the picture stays untouched and the call still succeeds.
    if (!active()) return 0;
    return run_in_place(this, m_worker, "digital zoom");
}

void CVN_FIDigitalZoom::_RGBT(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l) {
    const auto w = static_cast<std::size_t>(l.width), h = static_cast<std::size_t>(l.height);
    self->m_work.resize(w * h * 3);
    cv::Mat pic = support::plane(picture, w, h, l.pitch, CV_8UC3);
    cv::Mat work = support::plane(self->m_work.data(), w, h, w * 3, CV_8UC3);
    const Rect& r = self->m_rect;
    scale(pic, cv_rect(r.x, r.y, r.width, r.height), work, self->m_resampler);
    // Both headers have the same size and type, so this writes into the picture's own rows and
    // respects its pitch.
    work.copyTo(pic);
}

void CVN_FIDigitalZoom::_YV12T(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l) {
    // The work buffer has a layout of its own, so its pitches and offsets must not be mixed with
    // those of `l`.
    const auto wl = *frame::layout(l.code, l.width, l.height);
    self->m_work.resize(wl.frame_bytes);
    std::uint8_t* work = self->m_work.data();
    const auto w = static_cast<std::size_t>(l.width), h = static_cast<std::size_t>(l.height);
    const Rect& r = self->m_rect;
    const Rect& c = self->m_chroma;

    self->scale_plane(0, picture, l.pitch, w, r, work, w, h, wl.pitch);
    support::plane(work, w, h, wl.pitch).copyTo(support::plane(picture, w, h, l.pitch));
    // V comes first in both arrays; the two orders must match or the chroma planes would be
    // swapped.
    const std::size_t pic_offsets[2] = {l.v_offset, l.u_offset};
    const std::size_t work_offsets[2] = {wl.v_offset, wl.u_offset};
    for (int p = 0; p < 2; ++p) {
        self->scale_plane(1, picture + pic_offsets[p], l.chroma_pitch, l.chroma_width, c, work + work_offsets[p],
                          wl.chroma_width, wl.chroma_height, wl.chroma_pitch);
        support::plane(work + work_offsets[p], wl.chroma_width, wl.chroma_height, wl.chroma_pitch)
            .copyTo(support::plane(picture + pic_offsets[p], l.chroma_width, l.chroma_height, l.chroma_pitch));
    }
}

// YUY2 is split into planes (only the rectangle is needed), each plane
// scaled, and the scaled planes packed back.
void CVN_FIDigitalZoom::_YUY2T(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l) {
    const auto W = static_cast<std::size_t>(l.width), H = static_cast<std::size_t>(l.height);
    const Rect& r = self->m_rect;
    const Rect& c = self->m_chroma;
    const auto rw = static_cast<std::size_t>(r.width), rh = static_cast<std::size_t>(r.height);
    const auto cw = static_cast<std::size_t>(c.width);
    const std::size_t half = W / 2;

    // Room for the cropped planes, one after another: a 100 x 50 rectangle takes 5000 bytes of Y
    // and 2500 each of U and V.
    self->m_work.resize(rw * rh + 2 * cw * rh);
    std::uint8_t* sy = self->m_work.data();
    std::uint8_t* su = sy + rw * rh;
    std::uint8_t* sv = su + cw * rh;
    for (std::size_t j = 0; j < rh; ++j) {
        const std::uint8_t* line = picture + (static_cast<std::size_t>(r.y) + j) * l.pitch;
        for (std::size_t i = 0; i < rw; ++i) sy[j * rw + i] = line[2 * (static_cast<std::size_t>(r.x) + i)];
        for (std::size_t i = 0; i < cw; ++i) {
            // Four bytes Y U Y V hold two pixels. Chroma column 2 starts at byte 8, with U at byte
            // 9 and V at byte 11.
            const std::uint8_t* pair = line + 4 * (static_cast<std::size_t>(c.x) + i);
            su[j * cw + i] = pair[1];
            sv[j * cw + i] = pair[3];
        }
    }

    self->m_work2.resize(W * H + 2 * half * H);
    std::uint8_t* dy = self->m_work2.data();
    std::uint8_t* du = dy + W * H;
    std::uint8_t* dv = du + half * H;
    // The split already cropped the planes, so the rectangles start at 0, 0. Chroma keeps the full
    // row count, as YUY2 does not halve rows.
    const Rect whole{0, 0, r.width, r.height}, whole_chroma{0, 0, c.width, r.height};
    self->scale_plane(0, sy, rw, rw, whole, dy, W, H, W);
    if (half) {
        self->scale_plane(1, su, cw, cw, whole_chroma, du, half, H, half);
        self->scale_plane(1, sv, cw, cw, whole_chroma, dv, half, H, half);
    }

    kernels::yuy2_pack(dy, du, dv, W, H, picture, l.pitch);
}

}  // namespace cvn::lumeral
