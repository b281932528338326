// RenderMode and the settings value to a renderer.
#include "render_choice.h"

#include <gtest/gtest.h>

#include <cvnkit/platform/registry.h>

#include <cstdlib>

#include <cvnkit/sorbin.h>
#include "testsupport.h"

using namespace cvn::sorbin;

namespace {

// Pins down how a render mode and a stored setting become a renderer, and where that setting comes
// from. One test feeds ChooseRenderer mode and setting pairs and compares renderer code and
// overlay flag. The other moves one temporary registry through three states, no key, key without a
// value, value 4, so its steps depend on their order. The number 10 joins the two: it is what the
// reader returns without a key.
TEST(ChooseRenderer, Table) {
    struct Case {
        int mode;
        std::uint32_t setting;
        int code;
        bool overlay;
    } cases[] = {
        {RM_DDRAW, 10, RC_DIRECTDRAW, false},  // no settings key
        {RM_DDRAW, 0, RC_DIRECTDRAW, false},
        {RM_DDRAW, 1, RC_GDIPLUS, false},
        {RM_DDRAW, 2, RC_DIRECTDRAW, false},
        {RM_DDRAW, 3, RC_DIRECTDRAW, true},
        {RM_DDRAW, 4, RC_GDI, false},
        {RM_DDRAW, 5, RC_DIRECT2D, false},
        {RM_DDRAW, 6, RC_DIRECT3D, false},
        {RM_DDRAW, 9, RC_DIRECTDRAW, false},
        {RM_DDRAW, 11, RC_DIRECTDRAW, false},
        {RM_GDI, 10, RC_GDIPLUS, false},
        {RM_GDI, 4, RC_GDI, false},
        {RM_GDI, 3, RC_GDIPLUS, false},
        {RM_DIRECTDRAW, 0, RC_DIRECTDRAW, false},
        {RM_DIRECT2D, 0, RC_DIRECT2D, false},
        {RM_DIRECT3D, 1, RC_DIRECT3D, false},
        {RM_NULL, 4, RC_NULL, false},
        {42, 0, RC_DIRECTDRAW, false},
    };
    for (const Case& c : cases) {
        // Setting 4 turns RM_GDI into RC_GDI but leaves RM_NULL alone, and the unknown mode 42
        // ends at RC_DIRECTDRAW.
        RendererChoice r = ChooseRenderer(c.mode, c.setting);
        EXPECT_EQ(r.code, c.code) << c.mode << "/" << c.setting;
        EXPECT_EQ(r.overlay, c.overlay) << c.mode << "/" << c.setting;
    }
    // These two name each other, so following fallbacks without a limit would go round in a
    // circle.
    EXPECT_EQ(FallbackRenderer(RC_DIRECTDRAW), RC_GDIPLUS);
    EXPECT_EQ(FallbackRenderer(RC_GDIPLUS), RC_DIRECTDRAW);
    EXPECT_EQ(FallbackRenderer(RC_DIRECT3D), RC_DIRECTDRAW);
}

TEST(ReadRenderModeSetting, KeyValueAbsent) {
    using namespace cvn::platform;
    cvn::testing::TempDir dir;
    setenv("CVN_REGISTRY", dir.file("registry").c_str(), 1);
    EXPECT_EQ(ReadRenderModeSetting(), 10u);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // A key without the value reads 0, not 10.
    EXPECT_EQ(ReadRenderModeSetting(), 0u);
    DWORD v = 4;
    RegSetValueExA(key, "RenderMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
    EXPECT_EQ(ReadRenderModeSetting(), 4u);
    unsetenv("CVN_REGISTRY");
}

}  // namespace
