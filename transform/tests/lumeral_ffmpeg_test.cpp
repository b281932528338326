// The filters against ffmpeg's on the same raw pictures: mirrors byte for
// byte, weave and smoothing against il and pp=lb, digital zoom against
// crop and scale, fisheye views against v360.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include <cvnkit/lumeral.h>
#include <testsupport.h>

#include "picture.h"

using namespace cvn::lumeral;
using lumeral_test::apply;
using lumeral_test::Picture;

namespace {

bool have_ffmpeg() {
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return have;
}


TEST(LumeralFfmpeg, MirrorIsByteExact) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const std::vector<std::string> filters{"vflip", "hflip", "hflip,vflip"};  // axes 0, 1, 2
    for (std::uint32_t code : {0u, 4u, 5u}) {
        const int w = 96, h = 54;
        Picture src(code, w, h, cvn::frame::tight_pitch(code, w) + 8);
        lumeral_test::fill_noise(src, code);
        const auto theirs = lumeral_test::ffmpeg_filters(code, w, h, src.visible(), filters);
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_FALSE(theirs[axis].empty()) << "ffmpeg failed";
            Picture p = src;
            CVN_FIMirror m;
            MirrorProps props{static_cast<std::int16_t>(axis)};
            m.SetFilterProps(&props, sizeof props);
            ASSERT_EQ(apply(m, p), 0);
            EXPECT_EQ(p.visible(), theirs[axis]) << "code " << code << " axis " << axis;
        }
    }
}

// The il filter weaves the two stacked fields exactly as the filter must;
// libpostproc's linear blend smooths with the same (1, 2, 1) / 4 kernel
// (rounded in two halving steps, so within one level).
TEST(LumeralFfmpeg, DeinterlaceAgainstIlAndLinearBlend) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const int w = 128, h = 72;
    Picture stacked(5, w, h);
    lumeral_test::fill_smooth(stacked);
    for (std::size_t i = 0; i < stacked.bytes.size(); i += 7) stacked.bytes[i] ^= 0x15;  // some texture
    const auto sv = stacked.visible();

    const bool have_pp = lumeral_test::have_ffmpeg_filter("pp");
    std::vector<std::string> filters{"il=l=i:c=i"};
    if (have_pp) filters.push_back("il=l=i:c=i,pp=lb");
    const auto theirs = lumeral_test::ffmpeg_filters(5, w, h, sv, filters);
    const auto& woven = theirs[0];
    ASSERT_FALSE(woven.empty());
    EXPECT_EQ(woven, lumeral_test::reference_weave(5, w, h, sv)) << "weave";

    CVN_FIDeinterlace f;
    BITMAPINFO bi = stacked.info();
    ASSERT_EQ(f.Initialize(&bi), 0);
    Picture in(5, w, h, static_cast<std::size_t>(f.GetPitch()));
    in.set_visible(sv);
    std::memcpy(f.GetPTR(), in.data(), in.bytes.size());
    Picture out(5, w, h);
    f.SetDestination(out.data());
    f.SetPitch(w);
    ASSERT_EQ(f.Transform(), 0);
    const auto ours = out.visible();
    EXPECT_EQ(ours, lumeral_test::reference_deinterlace(5, w, h, sv)) << "the (1, 2, 1) / 4 kernel exactly";
    EXPECT_TRUE(std::equal(ours.begin() + w * h, ours.end(), woven.begin() + w * h)) << "chroma only woven";

    if (!have_pp) GTEST_SKIP() << "ffmpeg lacks the pp filter; compared with the kernel's formula only";
    const auto& blended = theirs[1];
    ASSERT_EQ(blended.size(), ours.size());
    int worst = 0;
    for (int i = 0; i < w * h; ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(blended[i])));
    EXPECT_LE(worst, 1) << "luma within one level of pp=lb";
}

TEST(LumeralFfmpeg, DigitalZoomAgainstCropAndScale) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const int W = 320, H = 240;
    struct Case {
        int interp;
        const char* flags;
    };
    const Case cases[] = {{ZI_NEAREST, "neighbor"}, {ZI_LINEAR, "bilinear"}, {ZI_CUBIC, "bicubic"}};
    for (std::uint32_t code : {0u, 4u, 5u}) {
        Picture src(code, W, H, cvn::frame::tight_pitch(code, W) + 16);
        lumeral_test::fill_smooth(src);
        std::vector<std::string> filters;
        for (const Case& c : cases)
            filters.push_back("crop=160:120:64:40,scale=" + std::to_string(W) + ":" + std::to_string(H) +
                              ":flags=" + c.flags + "+accurate_rnd+full_chroma_int");
        const auto theirs = lumeral_test::ffmpeg_filters(code, W, H, src.visible(), filters);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            ASSERT_FALSE(theirs[i].empty());
            Picture p = src;
            DigitalZoomProps z{64, 40, 160, 120, cases[i].interp};
            CVN_FIDigitalZoom f;
            f.SetFilterProps(&z, sizeof z);
            ASSERT_EQ(apply(f, p), 0);
            const double db = lumeral_test::psnr(p.visible(), theirs[i]);
            EXPECT_GT(db, 35.0) << "code " << code << " " << cases[i].flags;
            std::printf("zoom code %u %s: %.1f dB\n", code, cases[i].flags, db);
        }
    }
}

// A 720 x 720 fisheye still (16 testsrc2 pictures tiled into an
// equirectangular panorama, through v360 to a 180-degree fisheye) centred
// in a 1280 x 720 YV12 frame; visible bytes in our plane order. Empty when
// ffmpeg fails.
std::vector<std::uint8_t> fisheye_still() {
    cvn::testing::TempDir dir;
    const std::string out = dir.file("fisheye.yuv");
    const std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=360x180:r=25 -vf "
        "'tile=4x4,v360=e:fisheye:h_fov=180:v_fov=180:w=720:h=720,pad=1280:720:280:0' -frames:v 1 -f rawvideo "
        "-pix_fmt yuv420p -y '" + out + "'";
    if (cvn::testing::run_command(cmd).status != 0) return {};
    const std::string raw = cvn::testing::read_file(out);
    return lumeral_test::swap_yv12_chroma(5, 1280, 720, std::vector<std::uint8_t>(raw.begin(), raw.end()));
}

// Mean absolute difference of two pictures' view 0 luma (the top-left
// 640 x 360) within a rectangle of it, both scaled down by 8; the corner
// the overview covers is left out.
double coarse_view_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                              cv::Rect part = cv::Rect(0, 0, 640, 360)) {
    constexpr int factor = 8;
    auto view = [&](const std::vector<std::uint8_t>& v) {
        cv::Mat y(720, 1280, CV_8UC1, const_cast<std::uint8_t*>(v.data()));
        cv::Mat small;
        cv::resize(y(cv::Rect(0, 0, 640, 360)), small, cv::Size(640 / factor, 360 / factor), 0, 0, cv::INTER_AREA);
        return small;
    };
    const cv::Mat va = view(a), vb = view(b);
    double sum = 0;
    int n = 0;
    for (int r = part.y / factor; r < (part.y + part.height) / factor; ++r)
        for (int c = part.x / factor; c < (part.x + part.width) / factor; ++c) {
            if (c * factor >= 540 && r * factor >= 260) continue;
            sum += std::abs(int(va.at<std::uint8_t>(r, c)) - int(vb.at<std::uint8_t>(r, c)));
            ++n;
        }
    return n ? sum / n : 0;
}

TEST(LumeralFfmpeg, FisheyeViewAgreesWithV360FisheyeToFlatAndMatchesItsEquirectView) {
    if (!have_ffmpeg() || !lumeral_test::have_ffmpeg_filter("v360")) GTEST_SKIP() << "no ffmpeg with v360";
    const std::vector<std::uint8_t> still = fisheye_still();
    ASSERT_EQ(still.size(), 1280u * 720 * 3 / 2);
    // v360 looks along the lens axis; pitched up by the tilt it looks where
    // view 0 does with pan 0. The view's rows and columns are spaced by
    // equal angles, so it agrees with v360's flat (rectilinear) view only
    // coarsely, more so the narrower the field, and closely with v360's
    // equirectangular view of the same fields; a flat view pitched the
    // wrong way or upside down must be clearly worse.
    struct Case {
        float tilt, fh;
        double flat, equirect_middle, equirect;  // bounds of the mean differences, levels
    };
    for (const Case& c : {Case{45, 90, 30, 3, 12}, Case{60, 60, 12, 2, 6}}) {
        const double fv = 720.0 * c.fh / 1280;
        auto v360 = [&](const char* out, double pitch, double roll) {
            return "crop=720:720:280:0,v360=fisheye:" + std::string(out) + ":ih_fov=180:iv_fov=180:h_fov=" +
                   std::to_string(c.fh) + ":v_fov=" + std::to_string(fv) + ":pitch=" + std::to_string(pitch) +
                   ":roll=" + std::to_string(roll) + ":w=640:h=360,pad=1280:720:0:0";
        };
        const auto theirs = lumeral_test::ffmpeg_filters(
            5, 1280, 720, still,
            {v360("flat", c.tilt, 0), v360("flat", -c.tilt, 0), v360("flat", c.tilt, 180), v360("equirect", c.tilt, 0)});
        Picture p(5, 1280, 720);
        p.set_visible(still);
        CVN_FIHemispheric f;
        HemisphericProps props{1, 0, c.tilt, c.fh, 0, 1.0f};
        f.SetFilterProps(&props, sizeof props);
        ASSERT_EQ(apply(f, p), 0);
        const auto ours = p.visible();
        std::vector<double> d;
        for (const auto& t : theirs) {
            ASSERT_FALSE(t.empty()) << "ffmpeg failed";
            d.push_back(coarse_view_difference(ours, t));
        }
        const double middle = coarse_view_difference(ours, theirs[3], cv::Rect(160, 96, 320, 168));
        std::printf("tilt %g, fields %g x %.3f: flat %.2f (pitched the other way %.2f, upside down %.2f); "
                    "equirect %.2f, %.2f in the middle half\n",
                    c.tilt, c.fh, fv, d[0], d[1], d[2], d[3], middle);
        EXPECT_LT(d[0], c.flat) << "tilt " << c.tilt;
        EXPECT_LT(d[0] * 2, d[1]) << "tilt " << c.tilt;
        EXPECT_LT(d[0] * 2, d[2]) << "tilt " << c.tilt;
        EXPECT_LT(d[3], c.equirect) << "tilt " << c.tilt;
        EXPECT_LT(middle, c.equirect_middle) << "tilt " << c.tilt;
    }
}

}  // namespace
