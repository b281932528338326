/*
 * Blanks one rectangle of the picture: RGB bytes and luma become 0, chroma becomes 128.
 * SetFilterProps stores the rectangle in thousandths of the frame, and Initialize turns it into
 * plane coordinates for the format, so new properties take effect at the next Initialize.
 * Transform runs the chosen worker in place, which cuts the rectangle to the actual plane before
 * writing.
 */
#include <cvnkit/lumeral.h>

#include <algorithm>
#include <cstring>

#include "FilterSupport.h"

namespace cvn::lumeral {
namespace {

// The rectangle cut to a plane of w x h; false when nothing is left.
bool clip(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height, std::int64_t w,
          std::int64_t h, cv::Rect& out) {
    // Both edges are clamped rather than the size, so a part hanging over the left or top is lost:
    // left -10 with width 30 gives x0 = 0 and x1 = 20. A negative width puts x1 at or before x0
    // and counts as empty.
    const std::int64_t x0 = std::clamp<std::int64_t>(left, 0, w), y0 = std::clamp<std::int64_t>(top, 0, h);
    const std::int64_t x1 = std::clamp<std::int64_t>(left + width, 0, w);
    const std::int64_t y1 = std::clamp<std::int64_t>(top + height, 0, h);
    if (x1 <= x0 || y1 <= y0) return false;
    out = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
    return true;
}

void fill(std::uint8_t* base, std::size_t w, std::size_t h, std::size_t pitch, std::int64_t left, std::int64_t top,
          std::int64_t width, std::int64_t height, std::uint8_t value) {
    cv::Rect r;
    if (!clip(left, top, width, height, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h), r)) return;
    support::plane(base, w, h, pitch)(r).setTo(cv::Scalar(value));
}

}  // namespace

CVN_FIMaskZone::CVN_FIMaskZone() = default;

int CVN_FIMaskZone::SetFilterProps(void* record, int size) {
    // A record of another size is ignored and the earlier rectangle stays, yet the call still
    // returns 0.
    if (record && size == static_cast<int>(sizeof(MaskZoneProps))) std::memcpy(&m_props, record, sizeof m_props);
    return 0;
}

int CVN_FIMaskZone::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    if (!m_worker) return 1;
    // Thousandths outside 0..1000 would reach outside the frame; products in
    // 64 bits, then truncating division.
    auto thousandths = [](LONG v) { return std::clamp<std::int64_t>(v, 0, 1000); };
    const std::int64_t l = thousandths(m_props.rect.left), t = thousandths(m_props.rect.top);
    const std::int64_t r = thousandths(m_props.rect.right), b = thousandths(m_props.rect.bottom);
    const std::int64_t W = format->bmiHeader.biWidth, H = format->bmiHeader.biHeight;
    const std::uint32_t code = format->bmiHeader.biCompression;
    if (code == kalvor::KLR_COLOR_RGB || code == kalvor::KLR_COLOR_BGR) {
        // Horizontal values are bytes here, three to a pixel. Multiplying by 3 after the division
        // keeps the edge on a whole pixel: 335 thousandths of 100 pixels is pixel 33, byte 99,
        // while 335 * 300 / 1000 would give byte 100, inside that pixel. An inverted rectangle
        // gets a negative size, which clip rejects.
        m_luma = {l * W / 1000 * 3, t * H / 1000, (r - l) * W / 1000 * 3, (b - t) * H / 1000};
        m_chroma = {};
    } else {
        m_luma = {l * W / 1000, t * H / 1000, (r - l) * W / 1000, (b - t) * H / 1000};
        // YUY2 halves chroma across only, YV12 both ways. In a 640 x 480 frame, left and top at
        // 250 give luma 160, 120 and chroma 80, 120 for YUY2 but 80, 60 for YV12.
        if (code == kalvor::KLR_COLOR_YUY2)
            m_chroma = {W / 2 * l / 1000, t * H / 1000, W / 2 * (r - l) / 1000, (b - t) * H / 1000};
        else
            m_chroma = {W / 2 * l / 1000, H / 2 * t / 1000, W / 2 * (r - l) / 1000, H / 2 * (b - t) / 1000};
    }
    return 0;
}

int CVN_FIMaskZone::Transform() {
    return run_in_place(this, m_worker, "mask zone");
}

void CVN_FIMaskZone::_RGBT(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l) {
    const Rect& r = self->m_luma;
    fill(picture, l.row_bytes, static_cast<std::size_t>(l.height), l.pitch, r.left, r.top, r.width, r.height, 0);
}

void CVN_FIMaskZone::_YV12T(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l) {
    const Rect& r = self->m_luma;
    const Rect& c = self->m_chroma;
    fill(picture, static_cast<std::size_t>(l.width), static_cast<std::size_t>(l.height), l.pitch, r.left, r.top,
         r.width, r.height, 0);
    for (std::size_t offset : {l.v_offset, l.u_offset})
        fill(picture + offset, l.chroma_width, l.chroma_height, l.chroma_pitch, c.left, c.top, c.width, c.height, 128);
}

// Luma bytes and chroma pairs are set where they lie, which gives the bytes
// that splitting into planes, filling and packing again would give. Pairs
// inside both rectangles are written whole.
void CVN_FIMaskZone::_YUY2T(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l) {
    static constexpr std::uint8_t kBlankPair[4] = {0, 128, 0, 128};
    const auto W = static_cast<std::int64_t>(l.width), H = static_cast<std::int64_t>(l.height);
    const Rect& yr = self->m_luma;
    const Rect& cr = self->m_chroma;
    cv::Rect y, c;
    const bool any_luma = clip(yr.left, yr.top, yr.width, yr.height, W, H, y);
    // The chroma rectangle counts pixel pairs, hence the W / 2 limit, while the luma one counts
    // pixels.
    const bool any_chroma = clip(cr.left, cr.top, cr.width, cr.height, W / 2, H, c);
    for (int j = 0; j < l.height; ++j) {
        const bool luma = any_luma && j >= y.y && j < y.y + y.height;
        const bool chroma = any_chroma && j >= c.y && j < c.y + c.height;
        if (!luma && !chroma) continue;
        std::uint8_t* line = picture + static_cast<std::size_t>(j) * l.pitch;
        int p0 = 0, p1 = 0;  // pairs inside both
        if (luma && chroma) {
            // A pair qualifies when both of its pixels are in the luma range, so the start rounds
            // up and the end rounds down. Luma pixels 3 to 8 give pairs 2 and 3 (pixels 4 to 7),
            // if chroma covers them; pixels 3 and 8 are left to the luma loop below.
            p0 = std::max((y.x + 1) / 2, c.x);
            p1 = std::max(p0, std::min((y.x + y.width) / 2, c.x + c.width));
            for (int p = p0; p < p1; ++p) std::memcpy(line + 4 * p, kBlankPair, 4);
        }
        if (luma)
            for (int i = y.x; i < y.x + y.width; ++i) {
                // Jumps over the pairs already written. The end is tested again because 2 * p1 may
                // be just past the last luma pixel.
                if (i / 2 >= p0 && i / 2 < p1) i = 2 * p1;
                if (i < y.x + y.width) line[2 * i] = 0;
            }
        if (chroma)
            for (int k = c.x; k < c.x + c.width; ++k) {
                if (k >= p0 && k < p1) k = p1;
                if (k < c.x + c.width) line[4 * k + 1] = line[4 * k + 3] = 128;
            }
    }
}

}  // namespace cvn::lumeral
