// The filters against ffmpeg's on the same raw pictures: mirrors byte for
// byte, weave and smoothing against il and pp=lb, digital zoom against
// crop and scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <lumeral.h>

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

}  // namespace
