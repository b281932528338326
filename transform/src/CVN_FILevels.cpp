/*
 * Maps picture bytes through a 256-entry levels curve. SetFilterProps builds the curve from a
 * black point, a white point and a gamma; Initialize picks the worker for the pixel format, and
 * Transform runs it in place with m_lut. The curve does not depend on the format, so the two setup
 * calls may come in either order.
 */
#include <cvnkit/lumeral.h>

#include <algorithm>
#include <cmath>

#include "FilterSupport.h"

namespace cvn::lumeral {

CVN_FILevels::CVN_FILevels() = default;

int CVN_FILevels::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    return m_worker ? 0 : 1;
}

int CVN_FILevels::Transform() {
    return run_in_place(this, m_worker, "levels");
}

int CVN_FILevels::SetFilterProps(void* record, int size) {
    if (!record || size < static_cast<int>(sizeof(LevelsProps))) return 1;
    const int black = support::field<std::int16_t>(record, 0);
    const int white = support::field<std::int16_t>(record, 2);
    const double gamma = support::field<double>(record, 4);

    for (int i = 0; i < std::min(black, 256); ++i) m_table[i] = 0;
    if (white < 256)
        for (int i = std::max(white, 0); i < 256; ++i) m_table[i] = 255;
    // For black 16, white 235 and gamma 1, entry 125 is 109 / 219 * 255 = 126.9, cut to 126. When
    // black is not below white the loop makes no turns, so a zero range is never divided by.
    const double range = static_cast<double>(white) - black;
    for (int i = std::max(black, 0); i < std::min(white, 256); ++i) {
        double v = std::pow((i - black) / range, 1.0 / gamma) * 255.0;
        // A gamma of 0, below 0 or NaN gives infinities and NaNs here;
        // saturate them so every entry stays a level.
        if (!(v >= 0.0)) v = 0.0;
        if (v > 255.0) v = 255.0;
        m_table[i] = static_cast<std::int32_t>(v);
    }
    for (int i = 0; i < 256; ++i) m_lut[i] = static_cast<std::uint8_t>(m_table[i]);
    return 0;
}

void CVN_FILevels::_RGBT(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l) {
    support::lut_plane(picture, l.pitch, l.row_bytes, static_cast<std::size_t>(l.height), self->m_lut);
}

void CVN_FILevels::_YUY2T(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l) {
    support::lut_plane(picture, l.pitch, l.row_bytes, static_cast<std::size_t>(l.height), self->m_lut, true);
}

void CVN_FILevels::_YV12T(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l) {
    // Covers the luma lines alone; the chroma planes are not passed.
    support::lut_plane(picture, l.pitch, l.row_bytes, static_cast<std::size_t>(l.height), self->m_lut);
}

}  // namespace cvn::lumeral
