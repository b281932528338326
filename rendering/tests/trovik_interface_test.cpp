// The renderer interface without a display: the factory and its tables,
// what every renderer answers before and after a rejected set-up, the null
// renderer's memory, and the lock that keeps a repaint from reading a
// picture being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <cvnkit/trovik.h>

#include "VRNULL.h"

using namespace cvn::trovik;
using namespace std::chrono_literals;

namespace {

using RendererPtr = std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)>;

RendererPtr make(int type) { return RendererPtr(CreateRender(type, 0), DeleteRender); }

TEST(TrovikFactory, EveryListedTypeMakesItsRendererWithItsFormatList) {
    for (const RendererInfo& info : kRenderers) {
        SCOPED_TRACE(info.name);
        auto r = make(info.type);
        ASSERT_NE(r, nullptr);
        const KalvorColorEnum* list = r->GetFormatList();
        ASSERT_EQ(list, info.formats);
        int n = 0;
        while (list[n] != cvn::kalvor::KLR_COLOR_UNSUPPORTED) {
            ASSERT_LT(n, 7) << "a list must end with 7";
            EXPECT_TRUE(cvn::frame::is_picture_code(list[n]));
            ++n;
        }
        EXPECT_GT(n, 0);
    }
    EXPECT_EQ(kFormatsYUV[0], cvn::kalvor::KLR_COLOR_YV12);  // preferred first
    EXPECT_EQ(kFormatsGDI[0], cvn::kalvor::KLR_COLOR_BGR);
}

TEST(TrovikFactory, TypesWithoutARendererMakeNone) {
    for (int type : {int{RT_NONE}, 7, 8, -1, 1000}) EXPECT_EQ(CreateRender(type, 0x1234), nullptr) << type;
    DeleteRender(nullptr);
}

TEST(TrovikFactory, BeforeASuccessfulSetUpEveryCallIsHarmless) {
    for (const RendererInfo& info : kRenderers) {
        SCOPED_TRACE(info.name);
        auto r = make(info.type);
        EXPECT_EQ(r->GetPTR(), nullptr);
        EXPECT_EQ(r->GetPitch(), 0);
        r->ReleasePTR();
        EXPECT_EQ(r->UpdateView(), 0);
    }
}

// The codes each renderer's Initialize takes, as the renderer table gives
// them (the GDI+-like and null renderers take more than they offer).
TEST(TrovikFactory, AcceptedCodesFollowTheRendererTable) {
    struct Row {
        int type;
        std::vector<std::uint32_t> codes;
    };
    const Row rows[] = {
        {RT_GDIPLUS, {0, 1, 2, 3, 6}}, {RT_DIRECTDRAW, {4, 5}}, {RT_GDI, {0, 1}},
        {RT_DIRECT2D, {4, 5}},         {RT_DIRECT3D, {4, 5}},   {RT_NULL, {0, 1, 2, 3, 4, 5}},
    };
    ASSERT_EQ(std::size(rows), std::size(kRenderers));
    for (const Row& row : rows) {
        const RendererInfo* info = nullptr;
        for (const RendererInfo& i : kRenderers)
            if (i.type == row.type) info = &i;
        ASSERT_NE(info, nullptr) << row.type;
        SCOPED_TRACE(info->name);
        std::vector<std::uint32_t> accepted;
        for (const KalvorColorEnum* f = info->accepted; *f != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++f)
            accepted.push_back(*f);
        std::sort(accepted.begin(), accepted.end());
        EXPECT_EQ(accepted, row.codes);
        // Everything offered is taken.
        for (const KalvorColorEnum* f = info->formats; *f != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++f)
            EXPECT_NE(std::find(accepted.begin(), accepted.end(), *f), accepted.end()) << *f;
    }
}

// The null renderer, which needs no display, takes every code of its row.
TEST(TrovikNull, TakesEveryCodeUpToYV12) {
    auto r = make(RT_NULL);
    for (std::uint32_t code = 0; code <= 7; ++code) {
        BITMAPINFO bi = cvn::frame::make_info(code, 16, 8);
        bi.bmiHeader.biCompression = code;
        EXPECT_EQ(r->Initialize(&bi, 0), code <= 5 ? 0 : 2) << "code " << code;
        void* p = r->GetPTR();
        EXPECT_EQ(p != nullptr, code <= 5) << "code " << code;
        r->ReleasePTR();
    }
}

// Only the accepted codes and sizes in 1..16384 are taken; a rejected
// set-up leaves no memory behind, and nothing is held.
TEST(TrovikFactory, InitializeRejectsUnlistedCodesAndBadSizes) {
    struct Bad {
        std::int32_t w, h;
    };
    const Bad sizes[] = {{0, 10}, {-4, 10}, {10, 0}, {16385, 10}, {10, 16385}, {INT32_MIN, 10}, {10, INT32_MIN}};
    for (const RendererInfo& info : kRenderers) {
        SCOPED_TRACE(info.name);
        auto r = make(info.type);
        EXPECT_EQ(r->Initialize(nullptr, 0), info.init_failure);
        for (std::uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 0x32315659u}) {
            bool listed = false;
            for (const KalvorColorEnum* f = info.accepted; *f != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++f)
                listed = listed || *f == code;
            if (listed) continue;
            BITMAPINFO bi = cvn::frame::make_info(0, 16, 16);
            bi.bmiHeader.biCompression = code;
            EXPECT_EQ(r->Initialize(&bi, 0), info.init_failure) << "code " << code;
            EXPECT_EQ(r->GetPTR(), nullptr);
            EXPECT_EQ(r->GetPitch(), 0);
            EXPECT_EQ(r->UpdateView(), 0);
        }
        for (Bad s : sizes) {
            BITMAPINFO bi = cvn::frame::make_info(info.formats[0], 16, 16);
            bi.bmiHeader.biWidth = s.w;
            bi.bmiHeader.biHeight = s.h;
            EXPECT_EQ(r->Initialize(&bi, 0), info.init_failure) << s.w << "x" << s.h;
            EXPECT_EQ(r->GetPTR(), nullptr);
        }
    }
}

// The null renderer's memory per code: pitch and size of the frame-format
// layout at the tight pitch, all of it writable.
TEST(TrovikNull, PitchAndMemoryPerCode) {
    struct Row {
        std::uint32_t code;
        int pitch;          // for width 37
        std::size_t bytes;  // for 37 x 21
    };
    const Row rows[] = {{1, 111, 111 * 21}, {0, 111, 111 * 21}, {2, 148, 148 * 21},
                        {3, 148, 148 * 21}, {4, 74, 74 * 21},   {5, 37, 37 * 21 * 3 / 2}};
    VRNULL null_renderer;
    CVN_Trovik* r = &null_renderer;
    for (Row row : rows) {
        SCOPED_TRACE(row.code);
        BITMAPINFO bi = cvn::frame::make_info(row.code, 37, 21);
        ASSERT_EQ(r->Initialize(&bi, 0), 0);
        EXPECT_EQ(r->GetPitch(), row.pitch);
        EXPECT_EQ(null_renderer.picture_bytes(), row.bytes);
        auto* p = static_cast<std::uint8_t*>(r->GetPTR());
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, row.bytes);
        r->ReleasePTR();
        EXPECT_EQ(r->UpdateView(), 0);
        // The memory is kept between frames: the next GetPTR sees the picture.
        p = static_cast<std::uint8_t*>(r->GetPTR());
        EXPECT_EQ(p[0], 0xAB);
        EXPECT_EQ(p[row.bytes - 1], 0xAB);
        r->ReleasePTR();
    }
    // Width x 4 and a buffer of width x 4 x height for code 2.
    BITMAPINFO bi = cvn::frame::make_info(2, 640, 480);
    ASSERT_EQ(r->Initialize(&bi, 0), 0);
    EXPECT_EQ(r->GetPitch(), 2560);
    EXPECT_EQ(null_renderer.picture_bytes(), 640u * 4 * 480);
    // A rejected format leaves no memory.
    bi.bmiHeader.biCompression = 6;
    EXPECT_EQ(r->Initialize(&bi, 0), 2);
    EXPECT_EQ(null_renderer.picture_bytes(), 0u);
    bi.bmiHeader.biCompression = 2;
    // A bottom-up height counts by its size.
    bi.bmiHeader.biHeight = -480;
    EXPECT_EQ(r->Initialize(&bi, 0), 0);
    EXPECT_NE(r->GetPTR(), nullptr);
    r->ReleasePTR();
}

// A repaint from another thread waits while the frame thread writes.
TEST(TrovikLock, RepaintWaitsForReleasePTR) {
    auto r = make(RT_NULL);
    BITMAPINFO bi = cvn::frame::make_info(1, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 0), 0);
    ASSERT_NE(r->GetPTR(), nullptr);
    std::atomic<bool> painted{false};
    std::thread painter([&] {
        r->UpdateView();
        painted = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(painted.load());
    // The same thread may call the renderer while it holds it.
    EXPECT_EQ(r->GetPitch(), 192);
    EXPECT_EQ(r->UpdateView(), 0);
    r->ReleasePTR();
    painter.join();
    EXPECT_TRUE(painted.load());
}

// A skipped frame (no memory) holds nothing, and stray ReleasePTR calls
// from a thread that holds nothing release nothing.
TEST(TrovikLock, NoMemoryHoldsNothingAndStrayReleasesAreIgnored) {
    auto r = make(RT_NULL);
    BITMAPINFO bad = cvn::frame::make_info(6, 64, 48);
    ASSERT_EQ(r->Initialize(&bad, 0), 2);
    ASSERT_EQ(r->GetPTR(), nullptr);
    std::thread([&] { EXPECT_EQ(r->UpdateView(), 0); }).join();

    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 0), 0);
    ASSERT_NE(r->GetPTR(), nullptr);
    std::atomic<bool> painted{false};
    std::thread other([&] {
        r->ReleasePTR();  // holds nothing: waits for the lock, then does nothing
        r->UpdateView();
        painted = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(painted.load());
    // A second GetPTR on the holding thread keeps one hold, not two.
    ASSERT_NE(r->GetPTR(), nullptr);
    r->ReleasePTR();
    other.join();
    EXPECT_TRUE(painted.load());
}

}  // namespace
