// The window sizing rule for a picture, and the position slider's span.
#pragma once

#include "timefuncs.h"

#include <cstdint>

namespace cvn::halvin {

struct Size {
    std::int32_t w = 0, h = 0;
    bool operator==(const Size&) const = default;
};

// Outer window size for a w x h picture: small pictures doubled until they
// are 320 wide (240 in portrait), the picture area counted twice along a
// side more than twice as long as the other; `chrome` is the client height
// that is not picture (MinWndHeight), `frame` the outer size less the
// client size. A zero or negative side is not doubled.
Size picture_window_size(std::int32_t w, std::int32_t h, bool portrait, std::int32_t chrome, Size frame);

struct Placement {
    std::int32_t x = 0, y = 0;
    Size size;
    bool operator==(const Placement&) const = default;
};
// At opening: limited to 90 % of the desktop (keeping the proportions) and
// centred on it.
Placement limit_to_desktop(Size window, Size desktop);

struct SliderSpan {
    std::int32_t minimum = 0, maximum = 1;
    bool enabled = false;
    bool operator==(const SliderSpan&) const = default;
};
// From the first to the last frame date: whole seconds, rounded to the
// nearest (ties to even); a positive span s gives 1..s+1, else a disabled
// 0..1.
SliderSpan slider_span(FileTime first, FileTime last);
// Slider value of a frame: whole seconds since 1601 of the frame less those
// of the first frame, plus 1.
std::int32_t slider_value(FileTime frame, FileTime first);
// The date a slider value seeks to: first + (value - 1) s.
FileTime slider_date(std::int32_t value, FileTime first);

}  // namespace cvn::halvin
