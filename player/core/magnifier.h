// The magnifier's geometry: the source area a client area shows at a
// factor, and the frame rectangle around the pointed pixel, kept inside
// the frame.
#pragma once

#include "sizing.h"

#include <cstdint>
#include <optional>

namespace cvn::halvin {

struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// The stretch modes of the magnifier's menu (the GDI values).
enum StretchMode : std::int32_t { kColorOnColor = 3, kHalftone = 4 };

// ZoomAreaWidth and ZoomAreaHeight: the client size divided by the factor,
// rounded (ties to even); a factor below 1 counts as 1.
Size zoom_area(Size client, std::int32_t factor);

struct MagnifierBlit {
    Rect source;  // in frame pixels, inside the frame
    Rect target;  // in the magnifier's client area
};

// What to stretch for a pointer at `pointer` (main window client
// coordinates) over the picture area `picture` showing a frame of `frame`
// pixels: the pointed pixel, the area of `area` centred on it and clamped
// to the frame (lower bound first, so a frame smaller than the area puts
// it at the upper one). The source is then clipped to the frame and the
// target is the part of the client area it covers: a frame smaller than
// the area is never read outside its pixels. Nothing when the frame is
// empty, the pointer lies outside the picture area or the area is empty.
std::optional<MagnifierBlit> magnifier_blit(Size frame, Rect picture, std::int32_t px, std::int32_t py, Size area,
                                            Size client);

}  // namespace cvn::halvin
