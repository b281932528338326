/*
 * Picks a renderer code in two steps: a DWORD read from the registry, then a mapping of that
 * number and the caller's render mode, which itself touches no registry.
 */
#include "render_choice.h"

#include <cvnkit/platform/registry.h>

#include <cvnkit/sorbin.h>

namespace cvn::sorbin {

namespace {
constexpr const char* kSettingsKey = "software\\corvane\\Sorbin";
}

std::uint32_t ReadRenderModeSetting() {
    using namespace cvn::platform;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return kRenderSettingNoKey;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueExA(key, "RenderMode", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A string short enough to fit the four bytes still reads successfully, so the type check is
    // what turns it into 0.
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
    return value;
}

RendererChoice ChooseRenderer(int renderMode, std::uint32_t setting) {
    RendererChoice c;
    // Settings of 10 and up, kRenderSettingNoKey included, skip this table and end as
    // RC_DIRECTDRAW without overlay.
    if (renderMode == RM_DDRAW && setting < 10) {
        // Settings are not renderer codes: 4 gives RC_GDI, which is 3.
        switch (setting) {
            case 1: c.code = RC_GDIPLUS; break;
            case 3: c.code = RC_DIRECTDRAW; c.overlay = true; break;
            case 4: c.code = RC_GDI; break;
            case 5: c.code = RC_DIRECT2D; break;
            case 6: c.code = RC_DIRECT3D; break;
            default: c.code = RC_DIRECTDRAW; break;
        }
        return c;
    }
    switch (renderMode) {
        case RM_GDI: c.code = setting == 4 ? RC_GDI : RC_GDIPLUS; break;
        case RM_DIRECT2D: c.code = RC_DIRECT2D; break;
        case RM_DIRECT3D: c.code = RC_DIRECT3D; break;
        case RM_NULL: c.code = RC_NULL; break;
        default: c.code = RC_DIRECTDRAW; break;
    }
    return c;
}

}  // namespace cvn::sorbin
