/*
 * Turns mouse clicks and wheel turns over the live picture into camera commands, and steers the
 * dewarped view of a fisheye picture. PtzClick and PtzWheel choose the command form by brand and
 * by what the configured URL contains, scale the point to the range that form uses, and return the
 * finished URL, in some cases with a stop command to follow after a delay. HemisphericReaim and
 * HemisphericZoom change a property block in place instead. Nothing is sent from here and no state
 * is kept between calls; the caller acts on the results.
 */
#include "PtzMouse.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cvnkit/sorbin.h>

namespace cvn::sorbin {

namespace {

// The brand numbers of the camera query component (CAMBRANDENUM).
constexpr std::int32_t kQueryNone = 0, kQueryAxis = 1, kQuerySony = 2, kQueryPanasonic = 3, kQueryCanon = 5,
                       kQueryMobotix = 6, kQueryPelco = 7, kQueryCisco = 9, kQueryHoneywell = 10,
                       kQuerySamsung = 14, kQueryHikvision = 15;

// Pelco-P command bits (data 2).
constexpr std::uint8_t kPelcoRight = 0x02, kPelcoLeft = 0x04, kPelcoUp = 0x08, kPelcoDown = 0x10,
                       kPelcoZoomIn = 0x20, kPelcoZoomOut = 0x40;

// These delays go into follow_up_ms beside the stop command. The movement or zoom they belong to
// is started without an end of its own, so the delay sets how far one click or wheel step goes.
constexpr unsigned kHoneywellClickStopMs = 160;
constexpr unsigned kHoneywellWheelStopMs = 1000;
constexpr unsigned kSamsungWheelStopMs = 500;

constexpr float kPi = 3.14159265358979323846f;

// printf into a string of the needed length.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    va_list b;
    // The first vsnprintf, which only measures, uses up its argument list, so the second pass
    // needs a copy made beforehand.
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, fmt, a);
    va_end(a);
    std::string out;
    if (n > 0) {
        // One byte more than the text, for the terminating null that vsnprintf writes; the resize
        // after the call cuts it off again. An empty or failed format yields an empty string.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, b);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(b);
    return out;
}

bool contains(const std::string& s, const char* text) { return s.find(text) != std::string::npos; }

// "?" when the URL has no query yet, "&" when it has one: for the makes
// whose commands only ever append.
const char* query_join(const std::string& url) { return contains(url, "?") ? "&" : "?"; }

// "/cgi-bin/camctrl2" is Panasonic's newer path for the same commands.
std::string panasonic_camctrl(std::string url) {
    // The text up to "camctrl" is 16 characters long, so at + 16 is the "2", the one character
    // erased. A URL without that path comes back unchanged.
    const std::size_t at = url.find("/cgi-bin/camctrl2");
    if (at != std::string::npos) url.erase(at + 16, 1);
    return url;
}

// Three outcomes: a query number, kQueryNone for makes that get commands but have no number there,
// and nullopt for brands not listed. CB_3S shares the Axis number, just as it shares the Axis
// commands below.
std::optional<std::int32_t> query_brand(int brand) {
    switch (brand) {
    case CB_AXIS:
    case CB_3S: return kQueryAxis;
    case CB_PANASONIC: return kQueryPanasonic;
    case CB_SONY: return kQuerySony;
    case CB_CANON: return kQueryCanon;
    case CB_MOBOTIX: return kQueryMobotix;
    case CB_PELCO: return kQueryPelco;
    case CB_VIVOTEK:
    case CB_DLINK:
    case CB_TRUEN: return kQueryNone;
    case CB_CISCO: return kQueryCisco;
    case CB_HONEYWELL: return kQueryHoneywell;
    case CB_SAMSUNG: return kQuerySamsung;
    case CB_HIKVISION: return kQueryHikvision;
    default: return std::nullopt;
    }
}

// Sony's AreaZoom names the stream it is meant for, from MediaURL's path.
std::string sony_suffix(const std::string& media_url) {
    const std::size_t scheme = media_url.find("://");
    // Starts after the "//" of the scheme, so that the slash found is the one that begins the path
    // and not one of those two.
    const std::size_t slash = media_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const std::string path = slash == std::string::npos ? std::string() : media_url.substr(slash);
    if (contains(path, "/jpeg") || contains(path, "/mjpeg")) return ",jpeg";
    if (contains(path, "/mpeg4")) return ",mpeg4";
    if (contains(path, "/h264")) return ",h264";
    // "/image" is 6 characters, so path[6] is the digit behind it when the path begins that way:
    // "/image2" gives ",image2". The length test keeps the index inside the string.
    if (contains(path, "/image") && path.size() > 6 && path[6] >= '0' && path[6] <= '9')
        return std::string(",image") + path[6];
    return {};
}

// Pelco's on-screen commands sit beside "/SetPosition" (or "/SetPosition2").
std::string pelco_base(const std::string& url) { return url.substr(0, url.find("/SetPosition")); }

PtzCommand command(int brand, std::string url) { return PtzCommand{query_brand(brand), std::move(url), {}, 0}; }

// Builds a pair of commands: the movement, and the same frame with all bits and speeds at 0, which
// stops it after stop_ms. Both need the same separator, as both are made from the bare URL.
PtzCommand honeywell(const std::string& url, std::uint8_t bits, std::uint8_t pan, std::uint8_t tilt,
                     unsigned stop_ms) {
    const char* sep = PtzSeparator(url);
    PtzCommand c = command(CB_HONEYWELL, url + sep + "09" + PelcoPHex(bits, pan, tilt));
    c.follow_up = url + sep + "09" + PelcoPHex(0, 0, 0);
    c.follow_up_ms = stop_ms;
    return c;
}

// Maps an offset of up to 100 from the centre to a speed. 0 stays 0, 1 gives 35 * 63 / 100 = 22,
// and 100 gives 85 * 63 / 100 = 53, so even the smallest offset moves at a noticeable pace.
std::uint8_t honeywell_speed(std::int16_t v) {
    return v == 0 ? 0 : static_cast<std::uint8_t>((std::abs(v) / 2 + 35) * 63 / 100);
}

}  // namespace

// Guards the divisions by right, bottom and picture width further down. The height may be
// negative, as in a bottom-up bitmap, so it is tested only against 0 and its absolute value is
// used later.
bool PtzUsable(const PtzView& v) {
    return v.right > 0 && v.bottom > 0 && v.picture_width > 0 && v.picture_height != 0;
}

const char* PtzSeparator(const std::string& url) {
    static constexpr char kPwd[] = "query.cgi?pwd=";
    const std::size_t at = url.find(kPwd);
    // The "?" inside "query.cgi?pwd=" does not count as the start of the command's query, so the
    // search begins behind it: such a URL gets "?" first, and "&" only once a further "?" follows.
    // The - 1 leaves out the array's terminating null.
    const std::size_t start = at == std::string::npos ? 0 : at + sizeof kPwd - 1;
    return url.find('?', start) == std::string::npos ? "?" : "&";
}

std::string PelcoPHex(std::uint8_t command, std::uint8_t pan_speed, std::uint8_t tilt_speed) {
    const std::uint8_t f[7] = {0xA0, 0, 0, command, pan_speed, tilt_speed, 0xAF};
    // The check byte is the XOR of all seven bytes, start and end markers included. For the stop
    // frame that is A0 ^ AF = 0F, and the text reads A0 00 00 00 00 00 AF 0F without the spaces.
    std::uint8_t check = 0;
    std::string hex;
    for (std::uint8_t b : f) {
        check ^= b;
        hex += format("%.2X", b);
    }
    return hex + format("%.2X", check);
}

std::optional<PtzCommand> PtzClick(const PtzView& v, int x, int y) {
    if (v.url.empty() || !PtzUsable(v)) return std::nullopt;
    const std::string& url = v.url;
    const char* sep = PtzSeparator(url);
    // right and bottom are the last coordinates inside the view, so the size is one more. This
    // keeps x * n / w below n for a point inside. The products come before the divisions, since x
    // / w alone would be 0 in whole numbers.
    const int w = v.right + 1, h = v.bottom + 1;
    const int pw = v.picture_width, ph = std::abs(v.picture_height);
    switch (v.brand) {
    case CB_AXIS:
    case CB_3S:
        return command(v.brand, format("%s%simagewidth=%d&imageheight=%d&center=%d,%d", url.c_str(), sep, w, h, x, y));
    case CB_PANASONIC:
        // Has to be tested before "/cgi-bin/camctrl", which is a prefix of it and would match as
        // well. The separator is worked out again for the shortened URL.
        if (contains(url, "/cgi-bin/camctrl2")) {
            const std::string u = panasonic_camctrl(url);
            return command(v.brand, format("%s%sPAN=%d&TILT=%d", u.c_str(), PtzSeparator(u), x * 10 / w - 5,
                                           y * 8 / h - 4));
        }
        if (contains(url, "/cgi-bin/camctrl"))
            return command(v.brand, format("%s%scenter_x=%d&center_y=%d&resolution=640", url.c_str(), sep,
                                           x * 640 / w, y * 480 / h));
        return command(v.brand, format("%s%sDirection=Direct&Width=%d&Height=%d&NewPosition.x=%d&NewPosition.y=%d",
                                       url.c_str(), sep, w, h, x, y));
    case CB_SONY:
        // The offset from the centre in picture pixels, not window pixels: with a picture 704 wide
        // in a window 352 wide, x = 264 gives 528 - 352 = 176.
        return command(v.brand, format("%s%sAreaZoom=%d,%d,0,0%s", url.c_str(), sep, pw * x / w - pw / 2,
                                       ph * y / h - ph / 2, sony_suffix(v.media_url).c_str()));
    case CB_CANON: {
        // Both values run from -100 to 100 with 0 in the middle. Tilt is turned round, as window y
        // grows downwards: y = 0 gives 100.
        const int p = static_cast<std::int16_t>(x * 200 / w - 100);
        const int t = static_cast<std::int16_t>(100 - y * 200 / h);
        if (contains(url, "control.cgi?")) return command(v.brand, format("%s&pan=v%+i&tilt=v%+i", url.c_str(), p, t));
        return command(v.brand, format("%s/OperateCameraOnScreen?pan=%i&tilt=%i", url.c_str(), p, t));
    }
    case CB_MOBOTIX:
        // Picture pixels counted from the top left corner, without the shift to the centre that
        // Sony's form needs.
        return command(v.brand, format("%s%sx=%i&y=%i&mode=0", url.c_str(), query_join(url), x * pw / w, y * ph / h));
    case CB_PELCO: {
        if (!contains(url, "/SetPosition")) return std::nullopt;
        // Divides by right, not by w, and counts points from 1: with right = 400, x = 199 gives 0
        // and x = 400 gives 100. The cast cuts off the fraction before 100 is taken away.
        const int qx = static_cast<int>(static_cast<float>(x + 1) * 200.0f / static_cast<float>(v.right)) - 100;
        const int qy =
            static_cast<int>(static_cast<float>(v.bottom - y + 1) * 200.0f / static_cast<float>(v.bottom)) - 100;
        const char* what = contains(url, "/SetPosition2") ? "OnScreenPTZ2" : "OnScreenPTZ";
        return command(v.brand, format("%s/%s?x=%i&y=%i", pelco_base(url).c_str(), what, qx, qy));
    }
    case CB_VIVOTEK:
    case CB_DLINK:
        if (contains(url, "ptz_move_rel.cgi")) {
            // 65 steps cover -32 to 32. The last pixel of a 640 wide view comes to 32.9, which min
            // brings down to 32. Tilt is negated when it is written, so that a click above the
            // middle is positive.
            const float fx = std::min(static_cast<float>(x) / static_cast<float>(w) * 65.0f - 32.0f, 32.0f);
            const float fy = std::min(static_cast<float>(y) / static_cast<float>(h) * 65.0f - 32.0f, 32.0f);
            return command(v.brand, format("%s%sp=%d&t=%d", url.c_str(), query_join(url), static_cast<int>(fx),
                                           static_cast<int>(-fy)));
        }
        return command(v.brand, format("%s%sx=%i&y=%i&resolution=640x480&videosize=%ix%i&stretch=1", url.c_str(),
                                       query_join(url), x, y, w, h));
    case CB_CISCO:
        return command(v.brand, format("%s%sposition=%d,%d", url.c_str(), sep, x * 640 / w - 320, 240 - y * 480 / h));
    case CB_HONEYWELL: {
        // Offsets from the centre in hundredths of half the view, negative to the left and above.
        // The sign picks the direction bit and the size picks the speed: x = 480 of 640 gives 50,
        // so right at speed 37.
        const auto px = static_cast<std::int16_t>(x * 200 / w - 100);
        const auto py = static_cast<std::int16_t>(y * 200 / h - 100);
        std::uint8_t bits = 0;
        if (px > 0) bits |= kPelcoRight;
        if (px < 0) bits |= kPelcoLeft;
        if (py < 0) bits |= kPelcoUp;
        if (py > 0) bits |= kPelcoDown;
        return honeywell(url, bits, honeywell_speed(px), honeywell_speed(py), kHoneywellClickStopMs);
    }
    case CB_SAMSUNG:
        return command(v.brand, format("%s%smove=powerptz&speed=100&x=%d&y=%d&zoom=0", url.c_str(), sep, x * 640 / w,
                                       y * 480 / h));
    case CB_TRUEN:
        // The two values follow each other without a separator, so each must fill three digits:
        // 500 and 7 are sent as 500007 behind the 4. Both stay below 1000 because x and y are
        // below w and h.
        return command(v.brand, format("%s%sPTZ_PRESETGOTO=4%.03d%.03d", url.c_str(), query_join(url), x * 1000 / w,
                                       y * 1000 / h));
    // Height is measured from the lower edge: with h = 480, y = 0 gives 256 and y = 240 gives 128.
    case CB_HIKVISION:
        // The vertical value goes in x.
        return command(v.brand, format("%s%sx=%d&y=%d", url.c_str(), query_join(url), (v.bottom - y + 1) * 256 / h,
                                       x * 256 / w));
    default: return std::nullopt;
    }
}

// Only the sign of delta counts; a fast turn of the wheel gives the same single step as a slow
// one.
std::optional<PtzCommand> PtzWheel(const PtzView& v, int delta) {
    if (delta == 0 || v.url.empty() || !PtzUsable(v)) return std::nullopt;
    const bool in = delta > 0;
    const std::string& url = v.url;
    const char* sep = PtzSeparator(url);
    switch (v.brand) {
    case CB_AXIS:
    case CB_3S: return command(v.brand, url + sep + "rzoom=" + (in ? "1000" : "-1000"));
    case CB_PANASONIC:
        if (contains(url, "/cgi-bin/camctrl2")) {
            const std::string u = panasonic_camctrl(url);
            return command(v.brand, u + PtzSeparator(u) + "ZOOM=" + (in ? "3" : "-3"));
        }
        if (contains(url, "/cgi-bin/camctrl")) return command(v.brand, url + sep + "times=" + (in ? "up" : "down"));
        return command(v.brand, url + sep + "Direction=" + (in ? "ZoomTele" : "ZoomWide"));
    case CB_SONY: return command(v.brand, url + sep + "relative=" + (in ? "1105" : "1005"));
    case CB_CANON:
        if (contains(url, "control.cgi?")) return command(v.brand, url + "&zoom=v" + (in ? "67" : "150"));
        return command(v.brand, url + "/OperateCamera?zoom=D" + (in ? "-1000" : "1000"));
    case CB_MOBOTIX: return command(v.brand, url + sep + (in ? "zoom=in" : "zoom=out"));
    case CB_PELCO:
        if (!contains(url, "/SetPosition")) return std::nullopt;
        return command(v.brand, pelco_base(url) + (contains(url, "/SetPosition2") ? "/Zoom2?z=" : "/Zoom?z=") +
                                    (in ? "1" : "-1"));
    case CB_VIVOTEK:
    case CB_DLINK:
        return command(v.brand, url + query_join(url) + "zoom=" + (in ? "tele" : "wide") + "&delta=1");
    case CB_HONEYWELL:
        // Zoom uses the same frame as a click, with a zoom bit in place of the direction bits, and
        // its stop follows after the longer wheel delay.
        return honeywell(url, in ? kPelcoZoomIn : kPelcoZoomOut, 64, 64, kHoneywellWheelStopMs);
    case CB_SAMSUNG: {
        PtzCommand c = command(v.brand, url + sep + (in ? "zoom=in&speed=1" : "zoom=out&speed=1"));
        // The zoom runs until it is told to stop, so the stop command travels with the start
        // command.
        c.follow_up = url + sep + "zoom=stop";
        c.follow_up_ms = kSamsungWheelStopMs;
        return c;
    }
    case CB_TRUEN:
        return command(v.brand, url + query_join(url) + "PTZ_TIMEOUT=400&PTZ_MOVE=" + (in ? "zoomin" : "zoomout"));
    case CB_HIKVISION: return command(v.brand, url + query_join(url) + "z=" + (in ? "20" : "-20"));
    // Unlike PtzClick, an unlisted brand still yields a command here: the bare URL with no query
    // brand, so the caller cannot take a result as proof that the brand is known.
    default: return PtzCommand{std::nullopt, url, {}, 0};
    }
}

// Returns false and leaves props alone when the view has no size or no field of view is set. On
// success only pan and tilt are written; the angles filled in below are used for the calculation
// and not stored.
bool HemisphericReaim(cvn::lumeral::HemisphericProps& props, const PtzView& v, int x, int y) {
    if (!PtzUsable(v)) return false;
    float fh = props.fov_horizontal, fv = props.fov_vertical;
    if (fh == 0 && fv == 0) return false;
    // A missing angle is derived from the other for a 4:3 view: 45 degrees vertical gives 60
    // horizontal, and the reverse.
    if (fh == 0) fh = fv * 4 / 3;
    if (fv == 0) fv = fh * 3 * 0.25f;
    const float r = static_cast<float>(v.right), b = static_cast<float>(v.bottom);
    const float pw = static_cast<float>(v.picture_width);
    const int ph = std::abs(v.picture_height);
    // The offset from the centre of the window, converted to picture pixels; dy is positive
    // upwards, which the angle calculation below expects.
    const float dx = (static_cast<float>(x) - r / 2) * pw / r;
    const float dy = static_cast<float>(ph) * (b / 2 - static_cast<float>(y)) / b;
    const float d = std::sqrt(dx * dx + dy * dy);
    const float scale = props.scale > 0 ? props.scale : 1.0f;
    // The overview circle has a radius of an eighth of the picture height, made smaller by a
    // larger scale: 960 lines at scale 1 give 120. A scale of 0 or less counts as 1, which keeps
    // the division valid.
    const float radius = static_cast<float>(ph / 8) / scale;
    float pan = props.pan, tilt = props.tilt;
    // The outer 5 percent of the circle already counts as part of the surrounding views. Inside,
    // the distance gives the tilt, so d = 60 of 120 means 45 degrees, and the direction gives the
    // pan: 0 for straight up, 90 for right, 180 for straight down.
    if (radius * 0.95f > d) {
        // On the overview of the fisheye picture in the middle.
        tilt = d * 90 / radius;
        pan = 90 - std::atan2(dy, dx) * 180 / kPi;
    } else {
        // In one of the four views: turn that view towards the point.
        const float left = static_cast<float>(x) < r / 2 ? 0 : r / 2;
        const float top = static_cast<float>(y) < b / 2 ? 0 : b / 2;
        // The distance from the middle of the quarter that was hit, in degrees, with the quarter's
        // width standing for the full angle. With r = 800, fh = 60 and x = 500 the middle lies at
        // 600, so the result is -100 * 60 / 400 = -15.
        const float a = (static_cast<float>(x) - left - r / 4) * fh / (r / 2);
        const float e = (static_cast<float>(y) - top - b / 4) * fv / (b / 2);
        // The two modes turn in opposite directions for the same point. In another mode the view
        // keeps its direction, and only the limit on tilt below applies.
        if (props.mode == 1) {
            pan += a;
            tilt -= e;
        } else if (props.mode == 2) {
            pan -= a;
            tilt += e;
        }
    }
    // Keeps the edge of the view from passing 90 degrees: with fv = 60 tilt ends at 60. The inner
    // max matters for very wide angles, since clamp needs an upper bound that is not below the
    // lower one. Pan is not limited.
    tilt = std::clamp(tilt, 0.0f, std::max(0.0f, 90 - fv * 0.5f));
    props.pan = pan;
    props.tilt = tilt;
    return true;
}

bool HemisphericZoom(cvn::lumeral::HemisphericProps& props, const PtzView& v, int delta) {
    if (delta == 0 || !PtzUsable(v)) return false;
    float fh = props.fov_horizontal, fv = props.fov_vertical;
    if (fh == 0 && fv == 0) return false;
    const float pw = static_cast<float>(v.picture_width);
    const float ph = static_cast<float>(std::abs(v.picture_height));
    // Here a missing angle comes from the picture's own proportions, not from the fixed 4:3 that
    // HemisphericReaim uses.
    if (fh == 0) fh = pw * fv / ph;
    if (fv == 0) fv = ph * fh / pw;
    // Each call changes the angle by 5 degrees whatever the size of delta; a smaller angle means
    // zooming in. At 5 or 160 the value stays put, yet the function still returns true.
    fh = std::clamp(fh + (delta > 0 ? -5.0f : 5.0f), 5.0f, 160.0f);
    props.fov_horizontal = fh;
    // Recomputed from the horizontal angle each time, even if the host had set its own value: a
    // 640 by 480 picture going from 60 to 55 gets 41.25.
    props.fov_vertical = ph * fh / pw;
    return true;
}

}  // namespace cvn::sorbin
