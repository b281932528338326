/*
 * Maps a pointer over the displayed picture to a frame rectangle and the client rectangle it
 * stretches into, handling each axis separately with the same arithmetic and keeping no state
 * between calls.
 */
#include "magnifier.h"

#include <algorithm>
#include <cmath>

namespace cvn::halvin {

namespace {

// Round half to even, as the forms run time's conversions do.
std::int32_t round_even(double v) { return static_cast<std::int32_t>(std::nearbyint(v)); }

}  // namespace

Size zoom_area(Size client, std::int32_t factor) {
    const double f = factor < 1 ? 1.0 : double(factor);
    return Size{round_even(client.w / f), round_even(client.h / f)};
}

std::optional<MagnifierBlit> magnifier_blit(Size frame, Rect picture, std::int32_t px, std::int32_t py, Size area,
                                            Size client) {
    if (frame.w <= 0 || frame.h <= 0 || picture.w <= 0 || picture.h <= 0) return std::nullopt;
    // A small client can reach here with an empty area: 2 pixels at factor 4 give 0.5, which
    // rounds to 0 and would be a divisor below.
    if (area.w <= 0 || area.h <= 0 || client.w <= 0 || client.h <= 0) return std::nullopt;
    if (px < picture.x || py < picture.y || px >= picture.x + picture.w || py >= picture.y + picture.h)
        return std::nullopt;
    auto centre = [](std::int32_t offset, std::int32_t span, std::int32_t size, std::int32_t a) {
        // Multiplying as double keeps large sizes from overflowing 32 bits.
        double c = round_even(double(size) * offset / span);
        c = std::max(c, a / 2.0);
        // With size 30 and a 40, c ends at 10 and the start is -10, which the clipping below
        // handles.
        c = std::min(c, size - a / 2.0);
        return round_even(c - a / 2.0);
    };
    const Rect want{centre(px - picture.x, picture.w, frame.w, area.w), centre(py - picture.y, picture.h, frame.h, area.h),
                    area.w, area.h};
    Rect src;
    src.x = std::max(want.x, 0);
    src.y = std::max(want.y, 0);
    src.w = std::min(want.x + want.w, frame.w) - src.x;
    src.h = std::min(want.y + want.h, frame.h) - src.y;
    if (src.w <= 0 || src.h <= 0) return std::nullopt;
    // The clipped source keeps its place in the client area.
    auto edge = [](std::int32_t at, std::int32_t from, std::int32_t a, std::int32_t c) {
        return round_even(double(at - from) * c / a);
    };
    Rect dst;
    dst.x = edge(src.x, want.x, area.w, client.w);
    dst.y = edge(src.y, want.y, area.h, client.h);
    // Subtracting rounded edges makes an unclipped source end exactly at the client's edge. Start
    // -10, area 40, frame 30 and client 400 give x 100 and width 300.
    dst.w = edge(src.x + src.w, want.x, area.w, client.w) - dst.x;
    dst.h = edge(src.y + src.h, want.y, area.h, client.h) - dst.y;
    return MagnifierBlit{src, dst};
}

}  // namespace cvn::halvin
