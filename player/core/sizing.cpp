/*
 * Works out a picture's window size and place, and maps frame dates to slider positions and back.
 * The outer size is computed first and then limited to the desktop; the slider functions share a
 * scale on which 1 stands for the first frame. All are pure functions.
 */
#include "sizing.h"

#include <cmath>

namespace cvn::halvin {

namespace {

std::int32_t round_half_even(std::int64_t num, std::int64_t den) {
    // num / den to the nearest integer, ties to even (den > 0).
    std::int64_t q = num / den, r = num % den;
    // Division truncates towards zero, so a negative remainder is moved into 0..den-1: -5 / 2 goes
    // from q -2, r -1 to q -3, r 1, and the tie then ends at -2.
    if (r < 0) {
        r += den;
        --q;
    }
    if (2 * r > den || (2 * r == den && (q & 1))) ++q;
    return static_cast<std::int32_t>(q);
}

std::int32_t round_nearest(double v) { return static_cast<std::int32_t>(std::lround(v)); }

}  // namespace

Size picture_window_size(std::int32_t w, std::int32_t h, bool portrait, std::int32_t chrome, Size frame) {
    const std::int32_t min_w = portrait ? 240 : 320;
    while (w > 0 && w < min_w) {
        w *= 2;
        h *= 2;
    }
    // Very wide (w / h > 2) or very tall (h / w > 2) pictures; no division
    // when a side is 0.
    const bool wide = h > 0 && std::int64_t(w) > 2 * std::int64_t(h);
    const bool tall = w > 0 && std::int64_t(h) > 2 * std::int64_t(w);
    Size s;
    s.h = (wide ? 2 * h : h) + chrome + frame.h;
    s.w = (tall ? 2 * w : w) + frame.w;
    return s;
}

Placement limit_to_desktop(Size window, Size desktop) {
    const std::int32_t lw = round_nearest(desktop.w * 0.9), lh = round_nearest(desktop.h * 0.9);
    Size s = window;
    if (lw > 0 && lh > 0) {
        const double q = double(s.h) / lh, p = double(s.w) / lw;
        // The side that overshoots more sets the scale. Desktop 1000 x 800 allows 900 x 720; a
        // 1200 x 900 window has p 1.33 over q 1.25, so it becomes 900 x 675.
        if (q > p && q > 1) {
            s.h = lh;
            s.w = round_nearest(window.w / q);
        } else if (q <= p && p > 1) {
            s.w = lw;
            s.h = round_nearest(window.h / p);
        }
    }
    return Placement{round_nearest((desktop.w - s.w) / 2.0), round_nearest((desktop.h - s.h) / 2.0), s};
}

SliderSpan slider_span(FileTime first, FileTime last) {
    const std::int32_t span = round_half_even(last - first, kTicksPerSecond);
    if (span > 0) return SliderSpan{1, span + 1, true};
    return SliderSpan{0, 1, false};
}

std::int32_t slider_value(FileTime frame, FileTime first) {
    // Both dates are floored before subtracting, so frames 0.2 s apart across a second boundary
    // already differ by one.
    return static_cast<std::int32_t>(whole_seconds_1601(frame) - whole_seconds_1601(first) + 1);
}

FileTime slider_date(std::int32_t value, FileTime first) { return first + FileTime(value - 1) * kTicksPerSecond; }

}  // namespace cvn::halvin
