// PTZ by mouse: a left click aims the camera at the clicked point, the
// wheel zooms. Each make has its own command syntax on top of the host's
// PTZControlURL; the control sends what these builders make through the
// camera query object. With the fisheye dewarping filter installed the
// click and the wheel steer the dewarped views instead.
//
// Everything here is pure (no window, no COM), so the makers' tables are
// tested row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <cvnkit/lumeral.h>

namespace cvn::sorbin {

// What the builders need to know of the control at the time of the click.
struct PtzView {
    int brand = 0;            // CameraBrandsEnum
    std::string url;          // PTZControlURL
    std::string media_url;    // MediaURL (Sony's stream suffix)
    int right = 0;            // client rectangle: right and bottom edge
    int bottom = 0;
    int picture_width = 0;    // the picture header; the height may be negative
    int picture_height = 0;
};

struct PtzCommand {
    // The IBrisel Brand to set first; none leaves it as it is.
    std::optional<std::int32_t> query_brand;
    std::string url;
    // Sent by the follow-up timer (a stop), when not empty.
    std::string follow_up;
    unsigned follow_up_ms = 0;
};

// Whether a click or wheel can be turned into anything: every row divides
// by the window's and the picture's size, so a window of no size, or a
// control that has shown no picture yet, steers nothing.
bool PtzUsable(const PtzView& view);

// The command of a left click at client (x, y) (already flipped for
// FlipVertical); none for makes without a click command, an empty URL or
// an unusable view.
std::optional<PtzCommand> PtzClick(const PtzView& view, int x, int y);
// The command of a wheel turn (delta > 0: zoom in); none for a delta of 0,
// an empty URL or an unusable view. Makes without a wheel command send the
// URL unchanged without a brand.
std::optional<PtzCommand> PtzWheel(const PtzView& view, int delta);

// "?" or "&" before a query appended to the URL: "&" when a "?" follows the
// start of the search (just after "query.cgi?pwd=" when the URL holds it).
const char* PtzSeparator(const std::string& url);

// A Pelco-P frame (address 0) as 16 upper-case hexadecimal digits.
std::string PelcoPHex(std::uint8_t command, std::uint8_t pan_speed, std::uint8_t tilt_speed);

// Hemispheric re-aim on a click at (x, y): a point inside the fisheye
// circle aims the views at it, a point in a view pans and tilts that view's
// way. False when nothing changed (both fields of view 0, unusable view).
bool HemisphericReaim(cvn::lumeral::HemisphericProps& props, const PtzView& view, int x, int y);
// Hemispheric zoom: the horizontal field narrows by 5 degrees (in) or
// widens by 5 (out), within 5 ... 160; the vertical follows the picture's
// aspect. False when nothing changed.
bool HemisphericZoom(cvn::lumeral::HemisphericProps& props, const PtzView& view, int delta);

}  // namespace cvn::sorbin
