// PTZ by mouse, without a window: the makers' click and wheel commands row by
// row, the Pelco-P frames, what an unusable view sends (nothing), and the
// fisheye re-aim and zoom through the real dewarping filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <cvnkit/lumeral.h>

#include "PtzMouse.h"
#include "picture.h"
#include <cvnkit/sorbin.h>

namespace cvn::sorbin {
namespace {

// Checks the commands that mouse clicks and wheel turns produce for PTZ cameras, and the re-aiming
// and zooming of a dewarped fisheye picture. A view record carries the camera's make, its URL, the
// window's last coordinates and the picture size; the click and wheel functions turn it into an
// optional command with a URL, a brand and possibly a delayed second URL. Tables cover the makes
// with a single request, and separate tests cover those that need a stop request. The fisheye
// functions instead change a property record in place, which the last test feeds to the real
// filter.
PtzView view(int brand, std::string url, int right = 640, int bottom = 480) {
    PtzView v;
    v.brand = brand;
    v.url = std::move(url);
    v.right = right;
    v.bottom = bottom;
    v.picture_width = 704;
    v.picture_height = 576;
    return v;
}

// One click and the complete URL expected for it. The brand is a plain int, so a command that sets
// none is compared as -1.
struct ClickRow {
    int brand;
    const char* url;
    int x, y;
    int query_brand;  // -1: none set
    const char* expected;
};

// Window 640 x 480 (R + 1 = 641, B + 1 = 481), picture 704 x 576.
const ClickRow kClicks[] = {
    {CB_AXIS, "http://cam/axis-cgi/com/ptz.cgi", 100, 50, 1,
     "http://cam/axis-cgi/com/ptz.cgi?imagewidth=641&imageheight=481&center=100,50"},
    {CB_3S, "http://cam/ptz.cgi?camera=1", 100, 50, 1,
     "http://cam/ptz.cgi?camera=1&imagewidth=641&imageheight=481&center=100,50"},
    {CB_PANASONIC, "http://cam/cgi-bin/camctrl2", 480, 360, 3, "http://cam/cgi-bin/camctrl?PAN=2&TILT=1"},
    {CB_PANASONIC, "http://cam/cgi-bin/camctrl", 320, 240, 3,
     "http://cam/cgi-bin/camctrl?center_x=319&center_y=239&resolution=640"},
    {CB_PANASONIC, "http://cam/nphControlCamera", 10, 20, 3,
     "http://cam/nphControlCamera?Direction=Direct&Width=641&Height=481&NewPosition.x=10&NewPosition.y=20"},
    {CB_SONY, "http://cam/command/ptzf.cgi", 320, 240, 2, "http://cam/command/ptzf.cgi?AreaZoom=-1,-1,0,0,h264"},
    {CB_CANON, "http://cam/-wvhttp-01-/control.cgi?s=1", 0, 0, 5,
     "http://cam/-wvhttp-01-/control.cgi?s=1&pan=v-100&tilt=v+100"},
    {CB_CANON, "http://cam/-wvhttp-01-", 640, 480, 5, "http://cam/-wvhttp-01-/OperateCameraOnScreen?pan=99&tilt=-99"},
    {CB_MOBOTIX, "http://cam/control/rcontrol", 320, 240, 6, "http://cam/control/rcontrol?x=351&y=287&mode=0"},
    {CB_MOBOTIX, "http://cam/control/rcontrol?sid=1", 0, 0, 6, "http://cam/control/rcontrol?sid=1&x=0&y=0&mode=0"},
    {CB_PELCO, "http://cam/ptz/SetPosition2", 319, 239, 7, "http://cam/ptz/OnScreenPTZ2?x=0&y=0"},
    {CB_PELCO, "http://cam/ptz/SetPosition?x=1", 639, 0, 7, "http://cam/ptz/OnScreenPTZ?x=100&y=100"},
    {CB_VIVOTEK, "http://cam/cgi-bin/camctrl/ptz_move_rel.cgi", 0, 480, 0,
     "http://cam/cgi-bin/camctrl/ptz_move_rel.cgi?p=-32&t=-32"},
    {CB_DLINK, "http://cam/cgi/ptz_move_rel.cgi?ch=1", 640, 0, 0, "http://cam/cgi/ptz_move_rel.cgi?ch=1&p=32&t=32"},
    {CB_VIVOTEK, "http://cam/cgi-bin/camctrl/recall.cgi", 5, 6, 0,
     "http://cam/cgi-bin/camctrl/recall.cgi?x=5&y=6&resolution=640x480&videosize=641x481&stretch=1"},
    {CB_CISCO, "http://cam/ptz", 0, 0, 9, "http://cam/ptz?position=-320,240"},
    {CB_SAMSUNG, "http://cam/cgi-bin/ptz.cgi", 320, 240, 14,
     "http://cam/cgi-bin/ptz.cgi?move=powerptz&speed=100&x=319&y=239&zoom=0"},
    {CB_TRUEN, "http://cam/cgi-bin/ptz.cgi?ch=0", 64, 48, 0, "http://cam/cgi-bin/ptz.cgi?ch=0&PTZ_PRESETGOTO=4099099"},
    // Without a query the first parameter opens one.
    {CB_HIKVISION, "http://cam/ptz", 0, 480, 15, "http://cam/ptz?x=0&y=0"},
    {CB_HIKVISION, "http://cam/ptz?channel=1", 640, 0, 15, "http://cam/ptz?channel=1&x=256&y=255"},
    // The separator search starts after a password that holds a "?".
    {CB_AXIS, "http://cam/query.cgi?pwd=a?b", 1, 2, 1, "http://cam/query.cgi?pwd=a?b&imagewidth=641&imageheight=481&center=1,2"},
    {CB_AXIS, "http://cam/query.cgi?pwd=ab", 1, 2, 1, "http://cam/query.cgi?pwd=ab?imagewidth=641&imageheight=481&center=1,2"},
};

TEST(PtzMouse, ClicksBuildEachMakersCommandAndBrand) {
    for (const ClickRow& r : kClicks) {
        PtzView v = view(r.brand, r.url);
        // Set for each row, though it shows only in the Sony one, whose command ends in the
        // stream's name (h264).
        v.media_url = "rtsp://cam/h264";
        const auto c = PtzClick(v, r.x, r.y);
        ASSERT_TRUE(c) << r.url;
        // Positions are scaled in integers by the window size R + 1 and B + 1. For the Mobotix
        // row, 320 * 704 / 641 is 351 and 240 * 576 / 481 is 287; for the Canon click at 640, 640
        // * 200 / 641 - 100 is 99, not 100.
        EXPECT_EQ(c->url, r.expected);
        EXPECT_EQ(c->query_brand.value_or(-1), r.query_brand) << r.url;
        // These makes need one request only, so a second URL here would send the camera something
        // unasked.
        EXPECT_TRUE(c->follow_up.empty()) << r.url;
    }
}

TEST(PtzMouse, SonyAreaZoomNamesTheStreamOfMediaUrl) {
    // The name is looked for in the media URL: "image" counts only with a number after it, so
    // imageX gives no suffix, and neither does an unknown or empty URL.
    const std::pair<const char*, const char*> rows[] = {
        {"http://cam/mjpeg", ",jpeg"}, {"rtsp://cam/media/mpeg4", ",mpeg4"}, {"rtsp://cam/h264", ",h264"},
        {"http://cam/image2", ",image2"}, {"http://cam/imageX", ""}, {"http://cam/other", ""}, {"", ""}};
    for (const auto& [media, suffix] : rows) {
        PtzView v = view(CB_SONY, "http://cam/ptz");
        v.media_url = media;
        // The click is the same for each row, so only the suffix varies. The -1,-1 is the offset
        // from the picture's centre: 351 - 352 and 287 - 288.
        EXPECT_EQ(PtzClick(v, 320, 240)->url, std::string("http://cam/ptz?AreaZoom=-1,-1,0,0") + suffix) << media;
    }
}

TEST(PtzMouse, ClicksOfMakesWithoutACommandSendNothing) {
    for (int brand : {CB_BOSCH, CB_FILE, CB_ACTI, CB_ARECONT, CB_PLANET, CB_SIQURA, CB_LILIN, CB_ONVIF, CB_APEXIS})
        EXPECT_FALSE(PtzClick(view(brand, "http://cam/x"), 10, 10)) << brand;
    // A make with a command still sends nothing when its URL names no command it knows, or when
    // there is no URL.
    EXPECT_FALSE(PtzClick(view(CB_PELCO, "http://cam/other"), 10, 10));
    EXPECT_FALSE(PtzClick(view(CB_AXIS, ""), 10, 10));
}

TEST(PtzMouse, AWindowOfNoSizeOrNoPictureYetSteersNothing) {
    PtzView none = view(CB_PELCO, "http://cam/SetPosition", 0, 0);
    EXPECT_FALSE(PtzClick(none, 0, 0));
    EXPECT_FALSE(PtzWheel(none, 120));
    // One side of zero is enough to refuse the click, even with a usable width.
    PtzView flat = view(CB_HIKVISION, "http://cam/ptz", 640, 0);
    EXPECT_FALSE(PtzClick(flat, 1, 0));
    PtzView no_picture = view(CB_SONY, "http://cam/ptz");
    // The Sony command is scaled to the picture, so without a picture size there is nothing to aim
    // at.
    no_picture.picture_width = no_picture.picture_height = 0;
    EXPECT_FALSE(PtzClick(no_picture, 10, 10));
    EXPECT_FALSE(PtzWheel(no_picture, -120));
    cvn::lumeral::HemisphericProps p{1, 0, 45, 90, 0, 1};
    EXPECT_FALSE(HemisphericReaim(p, no_picture, 10, 10));
    // This view has a picture size but a window of zero, and the zoom is refused for the window
    // alone.
    EXPECT_FALSE(HemisphericZoom(p, none, 120));
}

// One wheel turn and the URL expected for it; the sign of delta gives the direction, and one notch
// is 120.
struct WheelRow {
    int brand;
    const char* url;
    int delta;
    int query_brand;
    const char* expected;
};

// Some makes have the last part of the path replaced rather than extended: SetPosition2 becomes
// Zoom2, and camctrl2 becomes camctrl. The -240 row asks for a single step down, the same form as
// one notch would take.
const WheelRow kWheels[] = {
    {CB_AXIS, "http://cam/ptz.cgi", 120, 1, "http://cam/ptz.cgi?rzoom=1000"},
    {CB_3S, "http://cam/ptz.cgi?c=1", -120, 1, "http://cam/ptz.cgi?c=1&rzoom=-1000"},
    {CB_PANASONIC, "http://cam/cgi-bin/camctrl2", 120, 3, "http://cam/cgi-bin/camctrl?ZOOM=3"},
    {CB_PANASONIC, "http://cam/cgi-bin/camctrl?a=1", -240, 3, "http://cam/cgi-bin/camctrl?a=1&times=down"},
    {CB_PANASONIC, "http://cam/nphControlCamera", 120, 3, "http://cam/nphControlCamera?Direction=ZoomTele"},
    {CB_SONY, "http://cam/command/ptzf.cgi", -120, 2, "http://cam/command/ptzf.cgi?relative=1005"},
    {CB_CANON, "http://cam/control.cgi?s=1", 120, 5, "http://cam/control.cgi?s=1&zoom=v67"},
    {CB_CANON, "http://cam/-wvhttp-01-", -120, 5, "http://cam/-wvhttp-01-/OperateCamera?zoom=D1000"},
    {CB_MOBOTIX, "http://cam/control/rcontrol", 120, 6, "http://cam/control/rcontrol?zoom=in"},
    {CB_PELCO, "http://cam/p/SetPosition2", 120, 7, "http://cam/p/Zoom2?z=1"},
    {CB_PELCO, "http://cam/p/SetPosition", -120, 7, "http://cam/p/Zoom?z=-1"},
    {CB_VIVOTEK, "http://cam/cgi-bin/camctrl/camctrl.cgi", 120, 0,
     "http://cam/cgi-bin/camctrl/camctrl.cgi?zoom=tele&delta=1"},
    {CB_DLINK, "http://cam/cgi/camctrl.cgi?ch=1", -120, 0, "http://cam/cgi/camctrl.cgi?ch=1&zoom=wide&delta=1"},
    {CB_TRUEN, "http://cam/ptz.cgi?c=0", 120, 0, "http://cam/ptz.cgi?c=0&PTZ_TIMEOUT=400&PTZ_MOVE=zoomin"},
    {CB_HIKVISION, "http://cam/ptz", -120, 15, "http://cam/ptz?z=-20"},
    {CB_HIKVISION, "http://cam/ptz?ch=1", 120, 15, "http://cam/ptz?ch=1&z=20"},
    // Makes without a wheel command: the URL as it is, no brand.
    {CB_CISCO, "http://cam/ptz", 120, -1, "http://cam/ptz"},
    {CB_BOSCH, "http://cam/rcp", -120, -1, "http://cam/rcp"},
};

TEST(PtzMouse, WheelTurnsBuildEachMakersZoom) {
    for (const WheelRow& r : kWheels) {
        const auto c = PtzWheel(view(r.brand, r.url), r.delta);
        // Unlike a click, a wheel turn on a make without a zoom command still returns a command,
        // holding the unchanged URL and no brand.
        ASSERT_TRUE(c) << r.url;
        EXPECT_EQ(c->url, r.expected);
        EXPECT_EQ(c->query_brand.value_or(-1), r.query_brand) << r.url;
        EXPECT_TRUE(c->follow_up.empty()) << r.url;
    }
    // A turn of zero has no direction and gives no command.
    EXPECT_FALSE(PtzWheel(view(CB_AXIS, "http://cam/ptz"), 0));
    EXPECT_FALSE(PtzWheel(view(CB_PELCO, "http://cam/other"), 120));
}

TEST(PtzMouse, PelcoPFramesCarryTheirChecksum) {
    // Eight bytes as 16 hex digits: 0xA0, the address, four bytes of command and data, 0xAF, and
    // the XOR of all seven before it. With zeros between, 0xA0 ^ 0xAF is 0x0F; adding 0x02 and
    // 0x28 makes it 0x25.
    EXPECT_EQ(PelcoPHex(0, 0, 0), "A00000000000AF0F");
    EXPECT_EQ(PelcoPHex(0x02, 0x28, 0), "A00000022800AF25");
}

TEST(PtzMouse, HoneywellClickMovesAndStopsAfter160ms) {
    // Right of centre and level (241 * 200 / 481 is 100): right pan, speed (|px| / 2 + 35) * 63 / 100.
    const auto c = PtzClick(view(CB_HONEYWELL, "http://cam/ptz"), 600, 241);
    ASSERT_TRUE(c);
    const int px = 600 * 200 / 641 - 100;  // 87
    // 87 / 2 is 43, plus 35 is 78, and 78 * 63 / 100 is 49. The division order matters, since each
    // step drops its fraction.
    const int speed = (px / 2 + 35) * 63 / 100;
    EXPECT_EQ(c->url, "http://cam/ptz?09" + PelcoPHex(0x02, static_cast<std::uint8_t>(speed), 0));
    // The camera keeps moving until told otherwise, so the second URL carries the all-zero frame
    // that stops it.
    EXPECT_EQ(c->follow_up, "http://cam/ptz?09A00000000000AF0F");
    EXPECT_EQ(c->follow_up_ms, 160u);
    EXPECT_EQ(c->query_brand.value_or(-1), 10);
    // Up and left of centre.
    const auto ul = PtzClick(view(CB_HONEYWELL, "http://cam/ptz?a=1"), 0, 0);
    // At the corner both offsets are -100, so each speed is (50 + 35) * 63 / 100 = 53, and the two
    // direction bits are combined in one frame. The URL already has a query, so the frame is
    // joined with "&".
    EXPECT_EQ(ul->url, "http://cam/ptz?a=1&09" + PelcoPHex(0x04 | 0x08, 53, 53));
}

TEST(PtzMouse, HoneywellAndSamsungWheelsStopOnTheTimer) {
    const auto h = PtzWheel(view(CB_HONEYWELL, "http://cam/ptz"), -120);
    EXPECT_EQ(h->url, "http://cam/ptz?09" + PelcoPHex(0x40, 64, 64));
    // The stop is built from the view's own URL, not from the zoom URL, so no zoom parameters are
    // left in it.
    EXPECT_EQ(h->follow_up, "http://cam/ptz?09" + PelcoPHex(0, 0, 0));
    EXPECT_EQ(h->follow_up_ms, 1000u);
    const auto s = PtzWheel(view(CB_SAMSUNG, "http://cam/ptz.cgi"), 120);
    EXPECT_EQ(s->url, "http://cam/ptz.cgi?zoom=in&speed=1");
    EXPECT_EQ(s->follow_up, "http://cam/ptz.cgi?zoom=stop");
    // The delay depends on the make and the gesture: 160 ms for a Honeywell click, 1000 ms for its
    // wheel, 500 ms for this one.
    EXPECT_EQ(s->follow_up_ms, 500u);
    EXPECT_EQ(s->query_brand.value_or(-1), 14);
}

TEST(PtzMouse, LongUrlsAreNotCutShort) {
    const std::string url = "http://cam/" + std::string(5000, 'a');
    EXPECT_EQ(PtzClick(view(CB_AXIS, url), 1, 2)->url, url + "?imagewidth=641&imageheight=481&center=1,2");
    // "?09" adds 3 characters and the frame 16.
    EXPECT_EQ(PtzWheel(view(CB_HONEYWELL, url), 120)->url.size(), url.size() + 3 + 16);
}

// ---------------------------------------------------------------- fisheye

TEST(PtzMouse, HemisphericZoomStaysWithin5And160Degrees) {
    PtzView v = view(CB_AXIS, "");
    v.picture_width = 640;
    v.picture_height = 480;
    // The horizontal angle is 0 and only the vertical one is given, so the zoom first has to
    // derive it from the picture's shape: 640 * 30 / 480 is 40, and one notch takes off 5.
    cvn::lumeral::HemisphericProps p{1, 0, 45, 0, 30, 1};
    ASSERT_TRUE(HemisphericZoom(p, v, 120));
    EXPECT_FLOAT_EQ(p.fov_horizontal, 35);  // 640 * 30 / 480, less 5
    EXPECT_FLOAT_EQ(p.fov_vertical, 480 * 35 / 640.0f);
    // From 35 the lower limit is reached after 6 notches; the other 34 must leave it there. The
    // way back up needs 31 of the 60.
    for (int i = 0; i < 40; ++i) HemisphericZoom(p, v, 120);
    EXPECT_FLOAT_EQ(p.fov_horizontal, 5);
    for (int i = 0; i < 60; ++i) HemisphericZoom(p, v, -120);
    EXPECT_FLOAT_EQ(p.fov_horizontal, 160);
    // With both angles 0 there is nothing to derive one from, and the zoom is refused.
    cvn::lumeral::HemisphericProps zero{1, 0, 45, 0, 0, 1};
    EXPECT_FALSE(HemisphericZoom(zero, v, 120));
}

TEST(PtzMouse, HemisphericClickInAViewPansAndTiltsIt) {
    PtzView v = view(CB_AXIS, "");
    v.picture_width = 640;
    v.picture_height = 480;
    // Right of the top-left view's centre and above it: mode 1 pans right and
    // tilts up (away from the axis is more tilt; up in the view is less).
    cvn::lumeral::HemisphericProps p{1, 10, 45, 80, 60, 1};
    // The picture is split in quarters, so view 0 is 320 x 240 with its centre at 160, 120. The
    // click is 80 right and 60 above it.
    ASSERT_TRUE(HemisphericReaim(p, v, 160 + 80, 120 - 60));
    // The offset is taken as a share of the view and multiplied by its angle: 80 / 320 of 80
    // degrees is 20, so pan goes from 10 to 30. Tilt gains 60 / 240 of 60 degrees, 15, and lands
    // on 60.
    EXPECT_FLOAT_EQ(p.pan, 10 + 80 * 80 / 320.0f);
    EXPECT_FLOAT_EQ(p.tilt, 45 + 60 * 60 / 240.0f);
    cvn::lumeral::HemisphericProps q{2, 10, 45, 80, 60, 1};
    ASSERT_TRUE(HemisphericReaim(q, v, 160 + 80, 120 - 60));
    // Mode 2 applies the same 20 and 15 degrees with both signs turned round.
    EXPECT_FLOAT_EQ(q.pan, 10 - 20);
    EXPECT_FLOAT_EQ(q.tilt, 45 - 15);
    // Tilt never passes 90 - vertical / 2.
    cvn::lumeral::HemisphericProps r{1, 0, 58, 80, 60, 1};
    // The click is 120 above the centre, which asks for 30 degrees more and so 88; the limit is 90
    // - 60 / 2 = 60.
    ASSERT_TRUE(HemisphericReaim(r, v, 160, 0));
    EXPECT_FLOAT_EQ(r.tilt, 60);
    cvn::lumeral::HemisphericProps zero{1, 0, 45, 0, 0, 1};
    EXPECT_FALSE(HemisphericReaim(zero, v, 10, 10));
}

// A click on the fisheye overview in the middle aims view 0 at the clicked
// point: a white dot of the fisheye picture, away from where view 0 looked,
// comes to view 0's centre once the filter has the new record.
TEST(PtzMouse, HemisphericClickOnTheOverviewReaimsTheDewarping) {
    constexpr int W = 640, H = 480;
    // The dot: 45 degrees from the lens axis, to the right (90 degrees
    // clockwise from the top).
    const double dot_x = W / 2 + H / 2.0 * 45 / 90, dot_y = H / 2;
    // The dot lies at 320 + 240 * 45 / 90 = 440, 240, with a radius of 6. The picture is built
    // anew for each use, because the filter writes its result into the picture it is given.
    auto fisheye = [&] {
        lumeral_test::Picture p(0, W, H);
        std::memset(p.data(), 0, p.bytes.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (std::hypot(x - dot_x, y - dot_y) <= 6)
                    std::memset(p.data() + y * p.layout.pitch + 3 * x, 255, 3);
        return p;
    };
    // Brightness around view 0's centre (the top-left quarter's middle).
    auto centre_of_view0 = [&](lumeral_test::Picture& p) {
        // Sums one channel over a block of 16 x 16 pixels; the dot is white on black, so one
        // channel is enough.
        int sum = 0;
        for (int y = H / 4 - 8; y < H / 4 + 8; ++y)
            for (int x = W / 4 - 8; x < W / 4 + 8; ++x) sum += p.data()[y * p.layout.pitch + 3 * x + 1];
        return sum;
    };
    // Pan 0 and tilt 45 look towards the top of the circle, a quarter turn away from the dot.
    cvn::lumeral::HemisphericProps props{1, 0, 45, 60, 0, 1};
    cvn::lumeral::CVN_FIHemispheric filter;
    filter.SetFilterProps(&props, sizeof props);
    lumeral_test::Picture before = fisheye();
    ASSERT_EQ(lumeral_test::apply(filter, before), 0);
    // Exactly zero is required, so that brightness found later can only come from the re-aiming.
    EXPECT_EQ(centre_of_view0(before), 0);

    // The window shows the picture at its own size; the overview is the
    // circle at a quarter of its size: the dot is H / 16 right of centre.
    PtzView v = view(CB_AXIS, "", W, H);
    v.picture_width = W;
    v.picture_height = H;
    // The overview's radius is 240 / 4 = 60, and 45 of 90 degrees is half of that: 30, or H / 16.
    ASSERT_TRUE(HemisphericReaim(props, v, W / 2 + H / 16, H / 2));
    EXPECT_NEAR(props.pan, 90, 0.01);
    EXPECT_NEAR(props.tilt, 45, 0.01);
    // The click changes only the record, so the filter has to be given it again before the next
    // picture.
    filter.SetFilterProps(&props, sizeof props);
    lumeral_test::Picture after = fisheye();
    ASSERT_EQ(lumeral_test::apply(filter, after), 0);
    // At least as bright as 40 fully white pixels out of the 256, which leaves room for the dot
    // being resampled and a little off centre.
    EXPECT_GT(centre_of_view0(after), 255 * 40);
}

}  // namespace
}  // namespace cvn::sorbin
